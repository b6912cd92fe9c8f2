#include "ui/Main_Form.h"

#include "common/Exceptions.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "common/XMLUtils.h"
#include "server/errors/NError.h"
#include "settings/Updater_Params.h"
#include "ui/UiGeometry.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>

namespace qub {

namespace {

constexpr int kCheckRole = Qt::UserRole + 1;

// Designed client area; every place below is scaled from it.
constexpr int kDesignWidth = 507;
constexpr int kDesignHeight = 206;

// A designed length at the window's font.
int S(int designed) {
    return ui::DesignScaled(designed, ui::SystemUiFont());
}

QRect Designed(int left, int top, int width, int height) {
    return QRect(S(left), S(top), S(width), S(height));
}

// The text a person reads: an ENError's message for the user (not the raw
// server answer it may carry), any other error's message.
QString ErrorMessage(const std::exception& e) {
    if (const auto* ne = dynamic_cast<const ENError*>(&e))
        return ne->Msg();
    if (const auto* ex = dynamic_cast<const Exception*>(&e))
        return ex->Message();
    return QString::fromUtf8(e.what());
}

} // namespace

TMainForm::TMainForm(TMainFormHooks hooks, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint),
      FHooks(std::move(hooks)) {
    setWindowTitle(QStringLiteral("Обновление клиентской части"));
    setFont(ui::SystemUiFont());

    grpType = new QGroupBox(QStringLiteral("Тип обновления"), this);
    cmbShare = new QRadioButton(QStringLiteral("Общая папка"), grpType);
    lblPath = new QLabel(QStringLiteral("Полный путь"), grpType);
    edtPath = new QLineEdit(grpType);
    cmbCORBA = new QRadioButton(QStringLiteral("Удаленное соединение"), grpType);
    cmbExPathes = new QRadioButton(QStringLiteral("Расширенный список"), grpType);
    lblExPathes = new QLabel(QStringLiteral("Список путей"), grpType);
    edtExPathes = new QLineEdit(grpType);
    lblPath->setBuddy(edtPath);
    lblExPathes->setBuddy(edtExPathes);
    // Radio buttons and labels get the designed places, with room for the
    // check mark and a little more text than the designed 8-point font needed.
    cmbShare->setGeometry(Designed(8, 17, 130, 18));
    lblPath->setGeometry(Designed(21, 35, 82, 21));
    edtPath->setGeometry(Designed(104, 35, 178, 21));
    cmbCORBA->setGeometry(Designed(8, 71, 200, 18));
    cmbExPathes->setGeometry(Designed(8, 116, 200, 18));
    lblExPathes->setGeometry(Designed(20, 134, 83, 21));
    edtExPathes->setGeometry(Designed(104, 134, 178, 21));

    grpList = new QGroupBox(QStringLiteral("Компоненты"), this);
    lstList = new QListWidget(grpList);

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setToolTip(QStringLiteral("Принять изменения"));
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Отмена"), this);
    btnCancel->setAutoDefault(false);

    setTabOrder(cmbShare, edtPath);
    setTabOrder(edtPath, cmbCORBA);
    setTabOrder(cmbCORBA, cmbExPathes);
    setTabOrder(cmbExPathes, edtExPathes);
    setTabOrder(edtExPathes, lstList);
    setTabOrder(lstList, btnOK);
    setTabOrder(btnOK, btnCancel);

    connect(btnOK, &QPushButton::clicked, this, [this] { OkActionExecute(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { CancelActionExecute(); });
    for (QRadioButton* radio : {cmbShare, cmbCORBA, cmbExPathes})
        connect(radio, &QRadioButton::toggled, this, [this] { UpdateActions(); });
    for (QLineEdit* edit : {edtPath, edtExPathes})
        connect(edit, &QLineEdit::textChanged, this, [this] { UpdateActions(); });

    FormCreate();
    // A single fixed border: the window keeps its designed size and cannot be
    // maximised. The desktop's font is wider than the designed one, so the
    // window grows by what the longest component caption needs beyond the
    // designed list (at most half the screen; longer ones scroll).
    const int indicator = lstList->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, lstList);
    int needed = 0;
    for (int i = 0; i < lstList->count(); ++i)
        needed = qMax(needed,
                      lstList->fontMetrics().horizontalAdvance(lstList->item(i)->text()) + indicator + S(12));
    const int designedList =
        S(kDesignWidth) - S(302) - S(kDesignWidth - 503) - S(7 + 8) - 2 * lstList->frameWidth();
    const int extra = qBound(0, needed - designedList, ui::ScreenRect().width() / 2);
    setFixedSize(S(kDesignWidth) + extra, S(kDesignHeight));
    connect(lstList, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* item) { lstListClickCheck(item); });
    UpdateActions();
    ui::CenterOnScreen(this);
}

TMainForm::~TMainForm() = default;

void TMainForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Anchors of the design: the kind box follows the bottom edge, the list
    // box every edge, the buttons the bottom right corner.
    const int w = width();
    const int h = height();
    const int bottomGap = S(kDesignHeight - 174);
    grpType->setGeometry(S(6), S(6), S(292), h - S(6) - bottomGap);
    grpList->setGeometry(S(302), S(6), w - S(302) - S(kDesignWidth - 503), h - S(6) - bottomGap);
    lstList->setGeometry(S(7), S(18), grpList->width() - S(7 + 8), grpList->height() - S(18 + 10));
    const int buttonTop = h - S(kDesignHeight - 182);
    btnOK->setGeometry(w - S(kDesignWidth - 332), buttonTop - S(2), S(78), S(24));
    btnCancel->setGeometry(w - S(kDesignWidth - 418), buttonTop - S(2), S(79), S(24));
}

void TMainForm::FormCreate() {
    FCountChecked = 0;
    switch (GlobalUpdaterParams->UpdateKind()) {
    case ukShareFolder:
        cmbShare->setChecked(true);
        break;
    case ukRemoteConnection:
        cmbCORBA->setChecked(true);
        break;
    case ukFolderList:
        cmbExPathes->setChecked(true);
        break;
    default:
        break;
    }
    edtPath->setText(GlobalUpdaterParams->GetPath());
    edtExPathes->setText(GlobalUpdaterParams->GetExPathes());

    lstList->clear();
    const XmlNode data = GlobalUpdaterParams->GetResData();
    const XmlNode root = LoadXMLElement(data.xml(), true);
    const XmlNode container = FindChildElement(root, QStringLiteral("RESOURCE"));
    for (XmlNode res = FindChildElement(container, QStringLiteral("RESOURCE")); res;
         res = NextSameNameElement(res)) {
        if (res.attribute(QStringLiteral("NAME")).toString() == QLatin1String("UPDATER"))
            continue;
        auto* item = new QListWidgetItem(res.attribute(QStringLiteral("CAPTION")).toString(), lstList);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        if (res.attribute(QStringLiteral("REQUIRED")).toString() == QLatin1String("1")) {
            item->setCheckState(Qt::Checked);
            item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable));
            ++FCountChecked;
        }
        item->setData(kCheckRole, item->checkState() == Qt::Checked);
    }
}

void TMainForm::aclPropertyUpdate() {
    edtPath->setEnabled(cmbShare->isChecked());
    lblPath->setEnabled(edtPath->isEnabled());
    edtExPathes->setEnabled(cmbExPathes->isChecked());
    lblExPathes->setEnabled(edtExPathes->isEnabled());
}

void TMainForm::OkActionUpdate() {
    if (FRunning) {
        btnOK->setEnabled(false);
        return;
    }
    const bool kindReady = (cmbShare->isChecked() && !edtPath->text().isEmpty()) || cmbCORBA->isChecked() ||
                           (cmbExPathes->isChecked() && !edtExPathes->text().isEmpty());
    btnOK->setEnabled(FCountChecked >= 1 && kindReady);
}

void TMainForm::UpdateActions() {
    aclPropertyUpdate();
    OkActionUpdate();
}

void TMainForm::lstListClickCheck(QListWidgetItem* item) {
    const bool checked = item->checkState() == Qt::Checked;
    if (checked == item->data(kCheckRole).toBool())
        return; // another change of the item, not its check
    item->setData(kCheckRole, checked);
    FCountChecked += checked ? 1 : -1;
    UpdateActions();
}

void TMainForm::CancelActionExecute() {
    close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // The window simply closes; the dialog's own handling would turn it into reject().
    event->accept();
}

void TMainForm::reject() {
    // Esc and the close box: the cancel action, not while an update runs.
    if (!FRunning)
        CancelActionExecute();
}

void TMainForm::OkActionExecute() {
    if (!btnOK->isEnabled() || FRunning)
        return;
    int kind = ukNone;
    if (cmbShare->isChecked())
        kind = ukShareFolder;
    else if (cmbCORBA->isChecked())
        kind = ukRemoteConnection;
    else if (cmbExPathes->isChecked())
        kind = ukFolderList;
    GlobalUpdaterParams->Set_UpdateKind(kind);
    GlobalUpdaterParams->SetPath(edtPath->text());
    GlobalUpdaterParams->SetExPathes(edtExPathes->text());

    // Every way out puts the cursor back and lets OK be pressed again.
    FRunning = true;
    btnOK->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct Restore {
        TMainForm* form;
        ~Restore() {
            QApplication::restoreOverrideCursor();
            form->FRunning = false;
            form->UpdateActions();
        }
    } restore{this};

    if (cmbCORBA->isChecked() && !(FHooks.IsServerActive && FHooks.IsServerActive())) {
        try {
            if (FHooks.ConnectServer)
                FHooks.ConnectServer();
        } catch (const EAbort&) {
            return; // the silent abort: the user has already been told or declined
        } catch (const std::exception& e) {
            const QString text = GlobalUpdaterParams->ConnectionIni().isEmpty()
                                     ? QStringLiteral("Не удалось подключиться к серверу приложения. ")
                                     : QStringLiteral("Не удалось подключиться к серверу обновлений.");
            ShowMessageBox(text + QStringLiteral("\r\r") + ErrorMessage(e), MB_ICONERROR);
            return;
        }
    }
    try {
        if (FHooks.RunUpdate)
            FHooks.RunUpdate(true);
    } catch (...) {
        return; // RunUpdate has reported the failure; the choices stay for another try
    }
    close();
}

} // namespace qub
