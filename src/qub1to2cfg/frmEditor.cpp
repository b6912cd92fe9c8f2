/*
 * Builds and runs the window that edits the converter's settings and starts the converter. build
 * places every widget at design coordinates scaled to the screen, shrinks the font until the
 * captions fit and connects the buttons. Each handler runs its work through Handle, which turns
 * exceptions into error boxes. ConfigToForm copies ConversionSettings into the widgets and
 * FormToConfig copies them back, around LoadConfig and SaveConfig on IniPath. FSavedState, a
 * FormState snapshot, tells closeEvent whether there are unsaved changes, and FLoadFailed stops a
 * save over a file that was not read.
 */
#include "qub1to2cfg/frmEditor.h"

#include "common/Exceptions.h"
#include "platform/WinPath.h"
#include "qub1to2cfg/ConversionSettings.h"
#include "qub1to2cfg/ShortDate.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QStandardPaths>
#include <QTime>

namespace qub {

namespace {

const QString kConverterName = QStringLiteral("qub1to2.exe");

// Password boxes show every character as "§".
class PasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return 0x00A7;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QString application_title() {
    return QGuiApplication::applicationDisplayName();
}

bool is_windows_program(const QString& path) {
    QFile file(path);
    // A file that starts with "MZ" is taken as a Windows program; a file that cannot be opened
    // counts as not one.
    return file.open(QIODevice::ReadOnly) && file.read(2) == "MZ";
}

// The converter beside the editor, its name matched without regard to case.
QString converter_in_folder(const QString& folder) {
    // An empty folder gives no path, so StartConverter falls back to the PATH search.
    if (folder.isEmpty())
        return {};
    const QString path = resolve_path(folder + u'/' + kConverterName);
    const QFileInfo info(path);
    return info.isFile() ? info.absoluteFilePath() : QString();
}

const QString kEntryPrompt = QStringLiteral("Соответствие видов выплат");
const QString kOkCaption = QStringLiteral("ОК");
const QString kCancelCaption = QStringLiteral("Отмена");

} // namespace

// Looks for the converter beside the editor, then in PATH, runs a Windows program through wine and
// anything else directly, and throws Exception naming the path tried and the reason on each
// failure.
void StartConverter(const QString& program_folder) {
    const auto fail = [](const QString& tried, const QString& reason) {
        throw Exception(QStringLiteral("Не удалось запустить конвертер \"%1\": %2").arg(tried, reason));
    };
    QString program = converter_in_folder(program_folder);
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(kConverterName);
    if (program.isEmpty())
        fail(kConverterName, QStringLiteral("программа не найдена ни в папке \"%1\", ни в путях поиска (PATH)")
                                 .arg(program_folder));
    QProcess process;
    if (is_windows_program(program)) {
        const QString wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
        if (wine.isEmpty())
            fail(program, QStringLiteral("это программа Windows, а программа wine, которая ее запускает, "
                                         "не установлена"));
        process.setProgram(wine);
        process.setArguments({program});
    } else {
        if (!QFileInfo(program).isExecutable())
            fail(program, QStringLiteral("у файла нет права на выполнение"));
        process.setProgram(program);
    }
    // The converter starts in its own folder, whichever folder it was found in.
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    // Detached: the converter keeps running on its own after this QProcess is destroyed and after
    // the editor exits.
    if (!process.startDetached())
        fail(program, QStringLiteral("система отказала в запуске (%1)").arg(process.errorString()));
}

TfrmEditor::TfrmEditor(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    build();
}

TfrmEditor::~TfrmEditor() = default;

// Design sizes are for 120 dots per inch: at 96 dpi, 847 becomes qRound(847 * 96 / 120) =
// qRound(677.6) = 678. With no screen at all, 96 dpi is assumed.
int TfrmEditor::Scaled(int designed) const {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const qreal dpi = s ? s->logicalDotsPerInch() : 96.0;
    return qRound(designed * dpi / 120.0);
}

void TfrmEditor::build() {
    setObjectName(QStringLiteral("frmEditor"));
    setWindowTitle(QStringLiteral("Редактирование параметров конвертации данных"));
    // The window is designed for a narrow sans-serif face 14 pixels high at 120 dots per inch;
    // the condensed face of the desktop's font comes closest (a font without one is narrowed).
    QFont f = font();
    f.setPixelSize(Scaled(14));
    f.setStretch(QFont::SemiCondensed);
    setFont(f);
    setFixedSize(Scaled(847), Scaled(634));
    move(Scaled(276), Scaled(73));

    const auto place = [this](QWidget* w, int x, int y, int width, int height) {
        w->setGeometry(Scaled(x), Scaled(y), Scaled(width), Scaled(height));
    };
    const auto group = [&](const char* name, const QString& caption, int x, int y, int w, int h) {
        auto* g = new QGroupBox(caption, this);
        g->setObjectName(QLatin1String(name));
        place(g, x, y, w, h);
        return g;
    };
    const auto label = [&](QWidget* parent, const char* name, const QString& caption, int x, int y) {
        auto* l = new QLabel(caption, parent);
        l->setObjectName(QLatin1String(name));
        l->adjustSize();
        l->move(Scaled(x), Scaled(y));
        return l;
    };
    // The design-time text of an edit box is its own name, until ConfigToForm fills it.
    const auto edit = [&](QWidget* parent, const char* name, int x, int y, int w) {
        auto* e = new QLineEdit(QLatin1String(name), parent);
        e->setObjectName(QLatin1String(name));
        place(e, x, y, w, 24);
        return e;
    };
    const auto check = [&](QWidget* parent, const char* name, const QString& caption, int x, int y, int w) {
        auto* c = new QCheckBox(caption, parent);
        c->setObjectName(QLatin1String(name));
        place(c, x, y, w, 21);
        return c;
    };
    const auto button = [&](QWidget* parent, const char* name, const QString& caption, int x, int y, int w) {
        auto* b = new QPushButton(caption, parent);
        b->setObjectName(QLatin1String(name));
        b->setAutoDefault(false);
        place(b, x, y, w, 30);
        return b;
    };
    // One style object serves both password boxes and is owned by the window, so it outlives them.
    auto* password_style = new PasswordStyle;
    password_style->setParent(this);

    // Bottom row first: it leads the tab order.
    butLoad = button(this, "butLoad", QStringLiteral("Прочитать конфигурацию"), 202, 596, 178);
    butSave = button(this, "butSave", QStringLiteral("Записать конфигурацию"), 389, 596, 178);
    butRun = button(this, "butRun", QStringLiteral("Запустить конверацию"), 576, 596, 159);
    butClose = button(this, "butClose", QStringLiteral("Выход"), 743, 596, 93);
    lblSaved = new QLabel(this);
    lblSaved->setObjectName(QStringLiteral("lblSaved"));
    place(lblSaved, 8, 596, 190, 30);

    gobLog = group("gobLog", QStringLiteral("Лог-файл"), 5, 5, 292, 85);
    Label1 = label(gobLog, "Label1", QStringLiteral("Имя файла"), 12, 24);
    edtLogFileName = edit(gobLog, "edtLogFileName", 89, 20, 193);
    chkClearLog = check(gobLog, "chkClearLog", QStringLiteral("Перезаписывать лог файл"), 12, 54, 270);

    gobQUB1 = group("gobQUB1", QStringLiteral("Параметры подключения к БД QUB 1"), 5, 94, 292, 124);
    Label2 = label(gobQUB1, "Label2", QStringLiteral("Сервер БД"), 12, 34);
    edtDBName = edit(gobQUB1, "edtDBName", 133, 30, 149);
    Label3 = label(gobQUB1, "Label3", QStringLiteral("Пользователь"), 12, 63);
    edtDBuser = edit(gobQUB1, "edtDBuser", 133, 59, 149);
    Label4 = label(gobQUB1, "Label4", QStringLiteral("Пароль"), 12, 93);
    edtDBPassword = edit(gobQUB1, "edtDBPassword", 133, 89, 149);

    gobQUB2 = group("gobQUB2", QStringLiteral("Параметры сервера приложений QUB 2"), 5, 222, 292, 208);
    Label5 = label(gobQUB2, "Label5", QStringLiteral("Сервер"), 12, 29);
    edtServer = edit(gobQUB2, "edtServer", 133, 25, 149);
    Label6 = label(gobQUB2, "Label6", QStringLiteral("Порт"), 12, 59);
    edtPort = edit(gobQUB2, "edtPort", 133, 55, 149);
    Label7 = label(gobQUB2, "Label7", QStringLiteral("Пользователь"), 12, 89);
    edtUser = edit(gobQUB2, "edtUser", 133, 85, 149);
    Label8 = label(gobQUB2, "Label8", QStringLiteral("Пароль"), 12, 119);
    edtPassword = edit(gobQUB2, "edtPassword", 133, 115, 149);
    Label9 = label(gobQUB2, "Label9", QStringLiteral("ID бюджета"), 12, 149);
    edtBudgetID = edit(gobQUB2, "edtBudgetID", 133, 145, 149);
    Label10 = label(gobQUB2, "Label10", QStringLiteral("Операционая дата"), 12, 179);
    edtOperDate = edit(gobQUB2, "edtOperDate", 133, 175, 149);

    // Besides focus, these buddy links are what captions_fit uses to check that a label does not
    // run into its edit box.
    const std::pair<QLabel*, QLineEdit*> buddies[] = {
        {Label1, edtLogFileName}, {Label2, edtDBName},   {Label3, edtDBuser}, {Label4, edtDBPassword},
        {Label5, edtServer},      {Label6, edtPort},     {Label7, edtUser},   {Label8, edtPassword},
        {Label9, edtBudgetID},    {Label10, edtOperDate}};
    for (const auto& [l, e] : buddies)
        l->setBuddy(e);

    for (QLineEdit* e : {edtDBPassword, edtPassword}) {
        e->setStyle(password_style);
        e->setEchoMode(QLineEdit::Password);
    }

    gobProgramParams = group("gobProgramParams", QStringLiteral("Параметры программы"), 5, 433, 292, 154);
    Label11 = label(gobProgramParams, "Label11", QStringLiteral("Роль организации УФК"), 12, 24);
    edtUFKRole = edit(gobProgramParams, "edtUFKRole", 177, 20, 105);
    Label11->setBuddy(edtUFKRole);
    chkRestrictPacketProcess = check(gobProgramParams, "chkRestrictPacketProcess",
                                     QStringLiteral("Обрабатывать данные по одной записи"), 12, 50, 275);
    chkPause = check(gobProgramParams, "chkPause", QStringLiteral("Пауза перед выходом"), 12, 70, 275);
    chkTest = check(gobProgramParams, "chkTest", QStringLiteral("Тест (данные не отправляются в QUB2)"), 12,
                    90, 275);
    chkQUB11 =
        check(gobProgramParams, "chkQUB11", QStringLiteral("Исходная версия QUB1.5.11.x"), 12, 110, 275);
    chkConvert42to78 = check(gobProgramParams, "chkConvert42to78",
                             QStringLiteral("Конвертировать 42 кл. (1) в 78 кл. (2)"), 12, 130, 275);

    gobObjects = group("gobObjects", QStringLiteral("Объекты конвертации"), 305, 5, 533, 297);
    lstObjects = new QListWidget(gobObjects);
    lstObjects->setObjectName(QStringLiteral("lstObjects"));
    lstObjects->setUniformItemSizes(true);
    place(lstObjects, 10, 20, 513, 272);

    // Both substitution groups get the same layout; the suffix names the widgets, as in
    // "lstConversion44" and "butAdd44".
    const auto substitutions = [&](QGroupBox* g, QListWidget*& list, QPushButton*& add,
                                   QPushButton*& edit_button, QPushButton*& del, const char* suffix) {
        list = new QListWidget(g);
        list->setObjectName(QStringLiteral("lstConversion") + QLatin1String(suffix));
        place(list, 10, 20, 415, 114);
        const QByteArray s(suffix);
        add = button(g, ("butAdd" + s).constData(), QStringLiteral("Добавить"), 428, 20, 100);
        edit_button = button(g, ("butEdit" + s).constData(), QStringLiteral("Редактировать"), 428, 55, 100);
        del = button(g, ("butDelete" + s).constData(), QStringLiteral("Удалить"), 428, 90, 100);
    };
    gobClass44 = group("gobClass44", QStringLiteral("Подстановки видов выплат договоров привлечения средств"),
                       305, 305, 533, 139);
    substitutions(gobClass44, lstConversion44, butAdd44, butEdit44, butDelete44, "44");
    gobClass45 = group("gobClass45", QStringLiteral("Подстановки видов выплат договоров размещения средств"),
                       305, 448, 533, 139);
    substitutions(gobClass45, lstConversion45, butAdd45, butEdit45, butDelete45, "45");

    // Runs only after every widget exists, because it measures them.
    fit_font();

    const QList<QWidget*> tab_order = {
        butLoad,
        butSave,
        butRun,
        butClose,
        edtLogFileName,
        chkClearLog,
        edtDBName,
        edtDBuser,
        edtDBPassword,
        edtServer,
        edtPort,
        edtUser,
        edtPassword,
        edtBudgetID,
        edtOperDate,
        edtUFKRole,
        chkRestrictPacketProcess,
        chkPause,
        chkTest,
        chkQUB11,
        chkConvert42to78,
        lstObjects,
        lstConversion44,
        butAdd44,
        butEdit44,
        butDelete44,
        lstConversion45,
        butAdd45,
        butEdit45,
        butDelete45,
    };
    // Chains each widget to the next, so Tab walks the list in order.
    for (qsizetype i = 1; i < tab_order.size(); ++i)
        setTabOrder(tab_order[i - 1], tab_order[i]);
    butLoad->setFocus();

    connect(butLoad, &QPushButton::clicked, this, &TfrmEditor::butLoadClick);
    connect(butSave, &QPushButton::clicked, this, &TfrmEditor::butSaveClick);
    connect(butRun, &QPushButton::clicked, this, &TfrmEditor::butRunClick);
    connect(butClose, &QPushButton::clicked, this, &TfrmEditor::butCloseClick);
    connect(butAdd44, &QPushButton::clicked, this, &TfrmEditor::butAdd44Click);
    connect(butEdit44, &QPushButton::clicked, this, &TfrmEditor::butEdit44Click);
    connect(butDelete44, &QPushButton::clicked, this, &TfrmEditor::butDelete44Click);
    connect(butAdd45, &QPushButton::clicked, this, &TfrmEditor::butAdd45Click);
    connect(butEdit45, &QPushButton::clicked, this, &TfrmEditor::butEdit45Click);
    connect(butDelete45, &QPushButton::clicked, this, &TfrmEditor::butDelete45Click);
    // Typing into the date removes the mark set for a date the file held but could not be read.
    connect(edtOperDate, &QLineEdit::textEdited, this, [this] { MarkOperDate(false); });
    connect(lstConversion44, &QListWidget::itemDoubleClicked, this, &TfrmEditor::butEdit44Click);
    connect(lstConversion45, &QListWidget::itemDoubleClicked, this, &TfrmEditor::butEdit45Click);
    // "Выход" is the window's cancel button.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, butClose, &QPushButton::click);
}

// A check box must fit its full size hint, a button its text with a gap on each side, and a label
// must end a gap before its buddy begins; at 120 dpi the gap is 4 pixels.
bool TfrmEditor::captions_fit() const {
    const int gap = Scaled(4);
    for (const QCheckBox* c : findChildren<QCheckBox*>()) {
        if (c->sizeHint().width() > c->width())
            return false;
    }
    for (const QPushButton* b : findChildren<QPushButton*>()) {
        if (b->fontMetrics().horizontalAdvance(b->text()) + 2 * gap > b->width())
            return false;
    }
    for (const QLabel* l : findChildren<QLabel*>()) {
        if (l->buddy() && l->x() + l->sizeHint().width() + gap > l->buddy()->x())
            return false;
    }
    return true;
}

void TfrmEditor::fit_font() {
    QFont f = font();
    // Three quarters of the designed size: at 120 dpi the font may shrink from 14 to 10 pixels,
    // one pixel at a time.
    const int smallest = Scaled(14) * 3 / 4;
    while (!captions_fit() && f.pixelSize() > smallest) {
        f.setPixelSize(f.pixelSize() - 1);
        setFont(f);
        // Labels were sized once when they were created, so they must be resized to the new font
        // before the next measurement.
        for (QLabel* l : findChildren<QLabel*>())
            l->adjustSize();
    }
}

void TfrmEditor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window restored from the task bar is not shown anew.
    if (!event->spontaneous())
        FormShow();
}

void TfrmEditor::closeEvent(QCloseEvent* event) {
    // Compared with the snapshot taken at the last load or save, so changing a value and changing
    // it back counts as unchanged.
    if (FormState() == FSavedState) {
        event->accept();
        return;
    }
    QMessageBox box(QMessageBox::Question, application_title(),
                    QStringLiteral("Параметры изменены и не записаны в файл. Записать их перед выходом?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Да"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Нет"));
    box.button(QMessageBox::Cancel)->setText(kCancelCaption);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    const int answer = box.exec();
    if (answer == QMessageBox::No) {
        event->accept();
        return;
    }
    if (answer == QMessageBox::Yes) {
        // saved stays false when SaveForm throws; Handle has then shown the error.
        bool saved = false;
        Handle([&] {
            SaveForm();
            saved = true;
        });
        if (saved) {
            event->accept();
            return;
        }
    }
    // Cancelled, or the values could not be written: the window stays with them.
    event->ignore();
}

// A comparison snapshot of every value: "name=text" for edit boxes, "name=0" or "name=1" for check
// boxes, and each list's name followed by "text=checkState" for each of its rows.
QStringList TfrmEditor::FormState() const {
    QStringList state;
    for (const QLineEdit* e : findChildren<QLineEdit*>())
        state.append(e->objectName() + u'=' + e->text());
    for (const QCheckBox* c : findChildren<QCheckBox*>())
        state.append(c->objectName() + u'=' + QString::number(c->isChecked()));
    for (const QListWidget* list : {lstObjects, lstConversion44, lstConversion45}) {
        state.append(list->objectName());
        for (int row = 0; row < list->count(); ++row)
            state.append(list->item(row)->text() + u'=' + QString::number(list->item(row)->checkState()));
    }
    return state;
}

void TfrmEditor::SaveForm() {
    // The order matters: CheckMayWrite stops a write over a file that was not read, and
    // FormToConfig throws on a bad date before SaveConfig, leaving the file untouched. The
    // snapshot and the "Записано" label change only after the write succeeds.
    CheckMayWrite();
    FormToConfig();
    SaveConfig(IniPath);
    FSavedState = FormState();
    lblSaved->setText(QStringLiteral("Записано в %1").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    lblSaved->setToolTip(IniPath);
}

void TfrmEditor::ShowError(const QString& message) {
    QString text = message;
    // The error box ends a sentence that does not end in punctuation.
    if (!text.isEmpty() && text.back() > u'.')
        text += u'.';
    QMessageBox box(QMessageBox::Critical, application_title(), text, QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setText(kOkCaption);
    box.exec();
}

// EAbort ends the handler silently; Exception and std::exception show their message; any other
// exception type passes on to the caller.
template <typename F> void TfrmEditor::Handle(F&& handler) {
    try {
        handler();
    } catch (const EAbort&) {
    } catch (const Exception& e) {
        ShowError(e.Message());
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    }
}

// Only a non-spontaneous show reaches here, so restoring the window from the task bar does not
// reload it and lose edits.
void TfrmEditor::FormShow() {
    butLoadClick();
}

void TfrmEditor::butLoadClick() {
    Handle([this] { LoadIntoForm(); });
}

void TfrmEditor::LoadIntoForm() {
    lblSaved->clear();
    // Checked before loading, so the notice below can tell the user that the values are defaults.
    const bool missing = !QFileInfo::exists(resolve_path(IniPath));
    try {
        LoadConfig(IniPath);
    } catch (const EConvertError&) {
        // Every other value was read: the window shows them with the date to correct.
        FLoadFailed = false;
        ConfigToForm();
        FSavedState = FormState();
        edtOperDate->setFocus();
        throw;
    } catch (...) {
        // The window keeps its previous values, and saving is refused until a load succeeds.
        FLoadFailed = true;
        throw;
    }
    FLoadFailed = false;
    ConfigToForm();
    FSavedState = FormState();
    // The missing-file notice appears once per window; later loads of the still-missing file stay
    // silent.
    if (missing && !FMissingFileTold) {
        FMissingFileTold = true;
        QMessageBox box(QMessageBox::Information, application_title(),
                        QStringLiteral("Файл параметров \"%1\" не найден; в окне значения по умолчанию, "
                                       "файл будет создан при сохранении.")
                            .arg(IniPath),
                        QMessageBox::Ok, this);
        box.button(QMessageBox::Ok)->setText(kOkCaption);
        box.exec();
    }
}

// Saving is allowed after a load whose only problem was the operating date, since all the other
// values were read.
void TfrmEditor::CheckMayWrite() const {
    if (FLoadFailed)
        throw Exception(QStringLiteral("Файл параметров \"%1\" не был прочитан, поэтому записать в него "
                                       "значения окна нельзя: они могли бы заменить его содержимое. "
                                       "Устраните причину ошибки и нажмите \"Прочитать конфигурацию\"")
                            .arg(IniPath));
}

void TfrmEditor::butSaveClick() {
    Handle([this] { SaveForm(); });
}

void TfrmEditor::butRunClick() {
    Handle([this] {
        // SaveForm throws when it cannot write, so the converter starts only with the settings on
        // disk matching the window.
        SaveForm();
        StartConverter(ProgramFolder);
    });
}

void TfrmEditor::butCloseClick() {
    close();
}

void TfrmEditor::butAdd44Click() {
    Handle([this] { AddEntry(lstConversion44); });
}
void TfrmEditor::butEdit44Click() {
    Handle([this] { EditEntry(lstConversion44); });
}
void TfrmEditor::butDelete44Click() {
    Handle([this] { DeleteEntry(lstConversion44); });
}
void TfrmEditor::butAdd45Click() {
    Handle([this] { AddEntry(lstConversion45); });
}
void TfrmEditor::butEdit45Click() {
    Handle([this] { EditEntry(lstConversion45); });
}
void TfrmEditor::butDelete45Click() {
    Handle([this] { DeleteEntry(lstConversion45); });
}

// Each list is cleared and refilled, so nothing from a previous load remains. Every value here
// comes from ConversionSettings, which is filled by LoadConfig before this runs.
void TfrmEditor::ConfigToForm() {
    const TConversionSettings& s = ConversionSettings;
    edtLogFileName->setText(s.Log.FileName);
    chkClearLog->setChecked(s.Log.Clear);

    edtDBName->setText(s.QUB1.DBName);
    edtDBuser->setText(s.QUB1.UserName);
    edtDBPassword->setText(s.QUB1.Password);

    edtServer->setText(s.QUB2.ServerName);
    edtPort->setText(QString::number(s.QUB2.Port));
    edtUser->setText(s.QUB2.UserName);
    edtPassword->setText(s.QUB2.Password);
    edtBudgetID->setText(QString::number(s.QUB2.BudgetID));
    const bool bad_date = !s.QUB2.BadOperDate.isEmpty();
    // A date the file held but could not be read is shown as the raw text, for the user to
    // correct.
    edtOperDate->setText(bad_date ? s.QUB2.BadOperDate : DateToShortText(s.QUB2.OperDate));
    edtUFKRole->setText(QString::number(s.Config.OrgFKRole));

    // Long values show their beginning, as a freshly filled edit box does.
    for (QLineEdit* e : findChildren<QLineEdit*>())
        e->setCursorPosition(0);
    MarkOperDate(bad_date);

    chkRestrictPacketProcess->setChecked(s.Config.RestrictPacketProcess);
    chkPause->setChecked(s.Config.PauseAfterExit);
    chkTest->setChecked(s.Config.DontSendXML);
    chkQUB11->setChecked(s.Config.QUB11);
    chkConvert42to78->setChecked(s.Config.Convert_24_to_78);

    lstObjects->setUpdatesEnabled(false);
    lstObjects->clear();
    // Lines are "code=value"; only codes found in ConversionObjects, compared with case, get a
    // row, in file order. A value that reads as a nonzero integer checks the row, so "1" checks it
    // and "abc" or "0" does not.
    for (const QString& line : s.Objects) {
        const auto [code, value] = SplitAt(line, u'=');
        for (const ConversionObject& object : ConversionObjects) {
            if (code != QStringView(object.Code))
                continue;
            auto* item = new QListWidgetItem(QString::fromUtf16(object.Caption), lstObjects);
            item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            item->setSizeHint(QSize(-1, Scaled(16)));
            bool ok = false;
            const int number = value.toInt(&ok);
            item->setCheckState(ok && number != 0 ? Qt::Checked : Qt::Unchecked);
            break;
        }
    }
    lstObjects->setUpdatesEnabled(true);

    lstConversion44->clear();
    lstConversion44->addItems(s.Class44PayType);
    lstConversion45->clear();
    lstConversion45->addItems(s.Class45PayType);
}

// Numbers that do not read as integers are stored as 0.
void TfrmEditor::FormToConfig() {
    TConversionSettings& s = ConversionSettings;
    s.Log.FileName = edtLogFileName->text();
    s.Log.Clear = chkClearLog->isChecked();

    s.QUB1.DBName = edtDBName->text();
    s.QUB1.UserName = edtDBuser->text();
    s.QUB1.Password = edtDBPassword->text();

    bool ok = false;
    s.QUB2.ServerName = edtServer->text();
    const int port = edtPort->text().toInt(&ok);
    s.QUB2.Port = ok ? port : 0;
    s.QUB2.UserName = edtUser->text();
    s.QUB2.Password = edtPassword->text();
    const qint64 budget_id = edtBudgetID->text().toLongLong(&ok);
    s.QUB2.BudgetID = ok ? budget_id : 0;

    // Values assigned above this line are already in ConversionSettings when the date raises.
    s.QUB2.OperDate = ShortTextToDate(edtOperDate->text()); // raises: nothing below is taken
    s.QUB2.BadOperDate.clear();

    const int role = edtUFKRole->text().toInt(&ok);
    s.Config.OrgFKRole = ok ? role : 0;

    s.Config.RestrictPacketProcess = chkRestrictPacketProcess->isChecked();
    s.Config.PauseAfterExit = chkPause->isChecked();
    s.Config.DontSendXML = chkTest->isChecked();
    s.Config.QUB11 = chkQUB11->isChecked();
    s.Config.Convert_24_to_78 = chkConvert42to78->isChecked();

    // Each row is matched back to its object by caption. The object's line replaces a line with
    // the same key regardless of case, so "abc=0" becomes "ABC=1" for a checked row with code
    // "ABC". A code with no line is appended, and lines for codes without a row are kept.
    for (int row = 0; row < lstObjects->count(); ++row) {
        const QListWidgetItem* item = lstObjects->item(row);
        for (const ConversionObject& object : ConversionObjects) {
            if (item->text() != QStringView(object.Caption))
                continue;
            const QString code = QString::fromUtf16(object.Code);
            const QString line = code + u'=' + (item->checkState() == Qt::Checked ? u'1' : u'0');
            // Keys compare without regard to case, as in the file.
            const auto existing = std::find_if(s.Objects.begin(), s.Objects.end(), [&](const QString& l) {
                return SplitAt(l, u'=').first.compare(code, Qt::CaseInsensitive) == 0;
            });
            if (existing != s.Objects.end())
                *existing = line;
            else
                s.Objects.append(line);
        }
    }

    const auto rows = [](const QListWidget* list) {
        QStringList lines;
        for (int row = 0; row < list->count(); ++row)
            lines.append(list->item(row)->text());
        return lines;
    };
    // The substitution lists replace the stored ones whole, in row order.
    s.Class44PayType = rows(lstConversion44);
    s.Class45PayType = rows(lstConversion45);
}

void TfrmEditor::MarkOperDate(bool bad) {
    // The date the file holds but nobody can read stays in view, marked, until corrected.
    edtOperDate->setProperty("invalidDate", bad);
    edtOperDate->setStyleSheet(bad ? QStringLiteral("QLineEdit { background: #ffd7d7; }") : QString());
    edtOperDate->setToolTip(bad ? QStringLiteral("Дата в файле параметров не распознана; "
                                                 "введите ее в виде ДД.ММ.ГГГГ")
                                : QString());
}

bool TfrmEditor::CanChangeEntry(const QString& entry) {
    // Protected entries are recognised by the text before the first '='.
    if (!IsProtectedPayType(SplitAt(entry, u'=').first))
        return true;
    QMessageBox box(QMessageBox::NoIcon, application_title(),
                    QStringLiteral("Данная запись для удаления и редактирования недоступна"), QMessageBox::Ok,
                    this);
    box.button(QMessageBox::Ok)->setText(kOkCaption);
    box.exec();
    return false;
}

bool TfrmEditor::AskEntry(const QString& title, QString& text) {
    QInputDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setLabelText(kEntryPrompt);
    dialog.setTextValue(text);
    dialog.setOkButtonText(kOkCaption);
    dialog.setCancelButtonText(kCancelCaption);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // Cancelling leaves text as it was and returns false, so the caller changes nothing.
    text = dialog.textValue();
    return true;
}

void TfrmEditor::CheckEntry(const QString& text) const {
    // Both checks raise before the list changes, so a rejected entry is not added and an edited
    // row keeps its old text.
    if (!text.contains(u'='))
        throw Exception(QStringLiteral("Не найдет символ '='"));
    // An entry the file cannot give back would be lost at the next load.
    const QString problem = SubstitutionEntryProblem(text, ConfigFileEncoding(IniPath));
    if (!problem.isEmpty())
        throw Exception(problem);
}

void TfrmEditor::AddEntry(QListWidget* list) {
    QString text;
    if (!AskEntry(QStringLiteral("Добавление"), text))
        return;
    CheckEntry(text);
    // New entries go to the end of the list.
    list->addItem(text);
}

void TfrmEditor::EditEntry(QListWidget* list) {
    // A double-click on a row also arrives here; with no current row there is nothing to edit.
    if (list->count() == 0 || list->currentRow() < 0)
        return;
    QListWidgetItem* item = list->item(list->currentRow());
    if (!CanChangeEntry(item->text()))
        return;
    QString text = item->text();
    if (!AskEntry(QStringLiteral("Редактирование"), text))
        return;
    CheckEntry(text);
    item->setText(text);
}

void TfrmEditor::DeleteEntry(QListWidget* list) {
    if (list->count() == 0 || list->currentRow() < 0)
        return;
    const int row = list->currentRow();
    if (!CanChangeEntry(list->item(row)->text()))
        return;
    delete list->takeItem(row);
    // No row stays selected, so a second "Удалить" deletes nothing by accident.
    list->setCurrentRow(-1);
}

} // namespace qub
