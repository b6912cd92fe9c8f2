/*
 * Builds the status window: a caption, an information text drawn by ElidedInfoLabel, a progress
 * bar, and two buttons positioned by hand in resizeEvent. ShowModal runs its own QEventLoop and
 * keeps it in FModalLoop. The buttons, Esc, the close box, CloseForm and the destructor end that
 * loop through SetModalResult or exit, and ShowModal then returns the result. TStatusFormAdapter
 * owns one TStatusForm, passes each interface call on to it, and closes it before freeing it.
 */
#include "ui/StatusForm.h"

#include "ui/UiGeometry.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

namespace qub {

namespace {

// A designed length at the window's font.
int S(int designed) {
    // Scales by the larger of the DPI ratio and the font-height ratio, so a large system font also
    // widens the layout.
    return ui::DesignScaled(designed, ui::SystemUiFont());
}

// A word-wrapped, vertically centred label that ends its last visible line
// with an ellipsis when the text does not fit.
class ElidedInfoLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QFontMetrics fm(font());
        const QString text = this->text();
        if (text.isEmpty())
            return;
        // Lay the text out line by line until the area is full.
        QStringList lines;
        QTextLayout layout(text, font());
        layout.beginLayout();
        bool cut = false;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(area.width());
            if ((lines.size() + 1) * fm.lineSpacing() > area.height() && !lines.isEmpty()) {
                cut = true;
                // The remainder goes into the last visible line, elided.
                lines.last() = fm.elidedText(lines.last() + text.mid(line.textStart()).simplified(),
                                             Qt::ElideRight, area.width());
                break;
            }
            lines << text.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        Q_UNUSED(cut);
        const int total = lines.size() * fm.lineSpacing();
        // Centres the block vertically; qMax keeps it at the top when a single kept line is taller
        // than the area.
        int y = area.top() + qMax(0, (area.height() - total) / 2);
        painter.setPen(palette().color(QPalette::WindowText));
        for (const QString& line : lines) {
            painter.drawText(QRect(area.left(), y, area.width(), fm.lineSpacing()),
                             Qt::AlignLeft | Qt::AlignVCenter, line);
            y += fm.lineSpacing();
        }
    }
};

} // namespace

TStatusForm::TStatusForm()
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Статус"));
    setFont(ui::SystemUiFont());

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* pabInfo = new QWidget(this);
    auto* infoLayout = new QVBoxLayout(pabInfo);
    const int border = S(8);
    infoLayout->setContentsMargins(border, border, border, border);
    infoLayout->setSpacing(0);
    labCaption = new QLabel(QStringLiteral("Выполнение..."), pabInfo);
    labCaption->setFixedHeight(S(19));
    labCaption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labInfo = new ElidedInfoLabel(pabInfo);
    labInfo->setText(QString()); // the designed "Info" is never shown
    // The Ignored policy stops long text from growing the window; the label takes whatever height
    // the stretch gives it and elides the rest.
    labInfo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    ProgressBar = new QProgressBar(pabInfo);
    ProgressBar->setFixedHeight(S(16));
    ProgressBar->setTextVisible(false);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    infoLayout->addWidget(labCaption);
    infoLayout->addWidget(labInfo, 1);
    infoLayout->addWidget(ProgressBar);
    root->addWidget(pabInfo, 1);

    panButtons = new QWidget(this);
    panButtons->setFixedHeight(S(30));
    btnBackground = new QPushButton(QStringLiteral("Скрыть"), panButtons);
    btnCancel = new QPushButton(QStringLiteral("Отмена"), panButtons);
    for (QPushButton* b : {btnBackground, btnCancel}) {
        b->setAutoDefault(false);
        // The buttons are not in a layout; their size is set here and resizeEvent places them.
        b->resize(S(80), S(20));
    }
    root->addWidget(panButtons);
    // "Скрыть" answers 1 and "Отмена" 2, but only while ShowModal is running.
    connect(btnBackground, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });

    resize(S(471), S(141));
    ui::CenterOnScreen(this);
}

// Ends a running ShowModal, whose QPointer then sees the window gone and returns without touching
// it.
TStatusForm::~TStatusForm() {
    if (FModalLoop)
        FModalLoop->exit(mrClose);
}

void TStatusForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Both buttons keep their designed distance from the right edge.
    const int w = panButtons->width();
    // The offsets are the designed right-edge gaps: 471 - 296 = 175 and 471 - 383 = 88, scaled. At
    // the designed width this puts the buttons at their designed x of 296 and 383.
    btnBackground->move(w - S(471 - 296), S(2));
    btnCancel->move(w - S(471 - 383), S(2));
}

void TStatusForm::SetProgressMode(bool value) {
    FProgressMode = value;
    ApplyBar();
}

void TStatusForm::SetMax(int value) {
    FMax = value;
    ApplyBar();
}

void TStatusForm::SetPosition(int value) {
    FPosition = value;
    ApplyBar();
}

void TStatusForm::ApplyBar() {
    if (!FProgressMode) {
        // A (0, 0) range makes the bar a busy marquee; FMax and FPosition stay untouched, so
        // switching back restores the bar.
        ProgressBar->setRange(0, 0); // the moving marquee
        return;
    }
    ProgressBar->setRange(0, FMax);
    // Clamps the position into the range. With FMax 50, a position of 80 shows 50 and -5 shows 0.
    // The lower bound qMin(0, FMax) keeps the bounds ordered when FMax is negative.
    ProgressBar->setValue(qBound(qMin(0, FMax), FPosition, FMax));
}

int TStatusForm::ShowModal() {
    // A nested call returns 0 at once instead of starting a second loop.
    if (FModalLoop)
        return mrNone;
    // The window may be deleted while the loop runs, by its destructor exiting the loop; the guard
    // then stops any member access.
    QPointer<TStatusForm> guard(this);
    QEventLoop loop;
    FModalLoop = &loop;
    FModalResult = mrNone;
    setWindowModality(Qt::ApplicationModal);
    // Changing flags on a visible window would hide it, so only a hidden window is placed above
    // stay-on-top windows.
    if (!isVisible())
        ui::StandAboveRunWindows(this, false);
    show();
    raise();
    activateWindow();
    const int result = loop.exec();
    if (!guard)
        return result;
    FModalLoop = nullptr;
    hide();
    setWindowModality(Qt::NonModal);
    // A result set through SetModalResult wins; otherwise the loop's own exit code is returned.
    return FModalResult ? FModalResult : result;
}

void TStatusForm::SetModalResult(int result) {
    if (!FModalLoop)
        return; // a modeless window has nobody to read a modal result
    FModalResult = result;
    FModalLoop->exit(result);
}

void TStatusForm::CloseForm() {
    if (FModalLoop)
        SetModalResult(mrClose);
    else
        hide();
}

void TStatusForm::keyPressEvent(QKeyEvent* event) {
    // Esc presses "Отмена" only when it is shown, and is swallowed either way.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (btnCancel->isVisible())
            btnCancel->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TStatusForm::closeEvent(QCloseEvent* event) {
    // Closing a modal window by its close box answers 2; a modeless one just hides.
    if (FModalLoop) {
        // The close box does not close a modal window; ending the loop lets ShowModal hide it.
        event->ignore();
        SetModalResult(mrCancel);
        return;
    }
    QWidget::closeEvent(event);
}

TStatusFormAdapter::TStatusFormAdapter(int flags) : FForm(new TStatusForm) {
    FForm->btnCancel->setVisible(flags & 1);
    FForm->btnBackground->setVisible(flags & 2);
}

// Close only asks the loop to exit, so FModalLoop stays set until exec returns. The window is
// therefore still in its loop here when ShowModal is on the stack.
TStatusFormAdapter::~TStatusFormAdapter() {
    Close();
    // A modal loop of this window may still be on the stack: let it unwind first.
    if (FForm->InModalLoop())
        FForm->deleteLater();
    else
        delete FForm;
}

QString TStatusFormAdapter::GetCaption() const {
    return FForm->labCaption->text();
}
void TStatusFormAdapter::SetCaption(const QString& value) {
    FForm->labCaption->setText(value);
}
QString TStatusFormAdapter::GetInfo() const {
    return FForm->labInfo->text();
}
void TStatusFormAdapter::SetInfo(const QString& value) {
    FForm->labInfo->setText(value);
}
bool TStatusFormAdapter::GetProgressMode() const {
    return FForm->ProgressMode();
}
void TStatusFormAdapter::SetProgressMode(bool value) {
    FForm->SetProgressMode(value);
}
int TStatusFormAdapter::GetMax() const {
    return FForm->Max();
}
void TStatusFormAdapter::SetMax(int value) {
    FForm->SetMax(value);
}
int TStatusFormAdapter::GetPosition() const {
    return FForm->Position();
}
void TStatusFormAdapter::SetPosition(int value) {
    FForm->SetPosition(value);
}
int TStatusFormAdapter::ShowModal() {
    return FForm->ShowModal();
}
void TStatusFormAdapter::Show() {
    // Same placement rule as ShowModal: flags are changed only before the window is first shown.
    if (!FForm->isVisible())
        ui::StandAboveRunWindows(FForm, false);
    FForm->show();
}
void TStatusFormAdapter::Hide() {
    FForm->hide();
}
void TStatusFormAdapter::Close() {
    FForm->CloseForm();
}

IStatusFormPtr CreateStatusForm(int flags) {
    return std::make_shared<TStatusFormAdapter>(flags);
}

} // namespace qub
