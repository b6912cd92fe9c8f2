/*
 * Builds and runs a modal message box with an icon, a message area, a row of captioned buttons
 * and, for errors, a foldable details memo. The static Show helpers create a TMsgDlg on the stack,
 * set its type, message, details and button bits, call Init, then return the result of exec. Init
 * does all of the measuring. It trims and punctuates the message, sizes the message memo from the
 * text's bounding rectangle, creates one push button per set bit, and sizes the details memo at
 * the width that results. Error dialogs hide the button row and use a side OK button and a >>
 * toggle instead; each fold recomputes the height and the size limits. A queued AfterShow call
 * settles the final height once the modal loop runs, and Ctrl+C over the dialog or its memos
 * copies the message and the details.
 */
#include "ui/MsgDlg.h"

#include "common/Exceptions.h"
#include "common/XMLUtils.h"
#include "server/errors/NError.h"
#include "ui/NErrorDlg.h"
#include "ui/UiGeometry.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace qub {

namespace {

// Caption, modal result and role of each button the row can hold, by bit.
struct ButtonKind {
    // Bit index into the TMsgDlgButtons mask; Init tests FBtns against 1u shifted left by this
    // value.
    TMsgDlgBtn button;
    const char16_t* caption;
    // Passed to done() when the button is clicked, so it becomes what exec, and so ShowDlg,
    // returns.
    int result;
    // Makes the created button the dialog default, so Enter presses it.
    bool isDefault;
    // The button that Esc clicks in keyPressEvent; when no created button has this set, Esc calls
    // done(mrCancel) instead.
    bool isCancel;
};
// Init walks this table in order, so the table order is the left-to-right order of the buttons in
// the row.
constexpr ButtonKind kButtons[] = {
    {mbYes, u"Да", mrYes, true, false},
    {mbNo, u"Нет", mrCancel, false, false},
    {mbOK, u"ОK", mrOk, true, false}, // Cyrillic О, Latin K
    {mbCancel, u"Нет", mrCancel, false, false},
    {mbAbort, u"Отмена", mrAbort, false, true},
    {mbRetry, u"Повторить", mrRetry, false, false},
    {mbIgnore, u"Игнорировать", mrIgnore, false, false},
    {mbAll, u"Все", mrAll, false, false},
    {mbNoToAll, u"Нет для всех", mrNoToAll, false, false},
    {mbYesToAll, u"Да для всех", mrYesToAll, false, false},
    {mbClose, u"Закрыть", mrClose, false, false},
};

// The dialog's own scaling of computed sizes: n at 120 dots per inch.
int Scale120(int n) {
    // Integer arithmetic truncates; for example, at 96 dots per inch Scale120(10) is 10 * 96 / 120
    // = 8.
    return n * ui::ScreenDpi() / 120;
}

// The rectangle a text needs in a font: wrapped at width when width >= 1,
// otherwise broken only at its line ends.
QRect Measure(const QFont& font, const QString& text, int width) {
    // An empty text yields a null rectangle, whose width and height read as zero to callers.
    if (text.isEmpty())
        return QRect();
    const QFontMetrics fm(font);
    int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs;
    // The one-pixel-high seed rectangle only anchors the top-left corner; boundingRect grows it to
    // fit the text, wrapped or not.
    if (width >= 1)
        flags |= Qt::TextWordWrap;
    // qMax keeps a negative width from reaching the seed rectangle when wrapping is off.
    return fm.boundingRect(QRect(0, 0, qMax(width, 0), 1), flags, text);
}

// Trims blanks and control characters at both ends.
QString TrimControls(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Every code unit at or below 0x20 counts as trimmable, so spaces, tabs, CR and LF go, while
    // code units above 0x20 stay.
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    // A text made only of such characters leaves begin equal to end and gives an empty string.
    return text.mid(begin, end - begin);
}

// What the memos show: line ends as the widgets expect them.
QString ForDisplay(const QString& text) {
    QString result = text;
    // CRLF is replaced before lone CR, so "a\r\nb" becomes "a\nb" rather than two line breaks.
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

// Every line feed not preceded by a carriage return gets one.
QString ToCrLf(const QString& text) {
    QString result;
    // Reserves a little slack because each bare LF adds one character.
    result.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Example: "a\nb\r\nc" becomes "a\r\nb\r\nc"; a CR already before an LF is left alone, so
        // pairs are not doubled.
        if (text.at(i) == QLatin1Char('\n') && (i == 0 || text.at(i - 1) != QLatin1Char('\r')))
            result += QLatin1Char('\r');
        result += text.at(i);
    }
    return result;
}

// Prefers the Message text of the project's Exception type; any other std::exception falls back to
// what(), read as UTF-8.
QString ExceptionMessage(const std::exception& e) {
    if (const auto* ex = dynamic_cast<const Exception*>(&e))
        return ex->Message();
    return QString::fromUtf8(e.what());
}

bool IsCopyKey(QKeyEvent* event) {
    // Accepts the platform copy sequence, and also C with Control held whatever other modifiers
    // are down, such as Ctrl+Shift+C.
    return event->matches(QKeySequence::Copy) ||
           (event->key() == Qt::Key_C && (event->modifiers() & Qt::ControlModifier));
}

} // namespace

// Builds the widget tree once: a top row holding the icon, the message memo and the side buttons,
// then the button row and the hidden details panel. Init later shows, hides and sizes these parts.
TMsgDlg::TMsgDlg()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // With no size constraint the layout does not override the sizes that Init and
    // ApplyClientHeight set with resize and setFixedSize.
    root->setSizeConstraint(QLayout::SetNoConstraint);

    pnlTop = new QWidget(this);
    auto* top = new QHBoxLayout(pnlTop);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    pnlIcon = new QWidget(pnlTop);
    imgIcon = new QLabel(pnlIcon);
    auto* iconLayout = new QVBoxLayout(pnlIcon);
    iconLayout->setContentsMargins(2 * Scale120(5), 0, 0, 0);
    iconLayout->addWidget(imgIcon, 0, Qt::AlignCenter);
    auto* pnlMsg = new QWidget(pnlTop);
    auto* msgLayout = new QVBoxLayout(pnlMsg);
    msgLayout->setContentsMargins(ui::Scaled(4), ui::Scaled(4), ui::Scaled(4), ui::Scaled(4));
    memMsg = new QTextEdit(pnlMsg);
    memMsg->setReadOnly(true);
    memMsg->setFrameShape(QFrame::NoFrame);
    // Click focus lets the user select message text with the mouse, while Tab keeps moving between
    // the buttons.
    memMsg->setFocusPolicy(Qt::ClickFocus);
    memMsg->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Init switches the vertical bar on when the wrapped message is taller than its height limit.
    memMsg->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memMsg->document()->setDocumentMargin(0);
    memMsg->setMinimumSize(0, 0);
    QPalette face = memMsg->palette();
    // The base is painted in the window colour, so the read-only memo looks like part of the
    // dialog face rather than an input box.
    face.setColor(QPalette::Base, face.color(QPalette::Window));
    memMsg->setPalette(face);
    msgLayout->addWidget(memMsg);
    pnlInfoBtns = new QWidget(pnlTop);
    // This width matches the amount Init subtracts as chrome for error dialogs, where this panel
    // is shown.
    pnlInfoBtns->setFixedWidth(ui::Scaled(75));
    btnOk = new QPushButton(QStringLiteral("OK"), pnlInfoBtns);
    btnOk->setGeometry(ui::Scaled(6), ui::Scaled(6), ui::Scaled(64), ui::Scaled(20));
    btnInfo = new QPushButton(QStringLiteral(">>"), pnlInfoBtns);
    btnInfo->setGeometry(ui::Scaled(6), ui::Scaled(34), ui::Scaled(64), ui::Scaled(20));
    // The side OK button exists for error dialogs, whose row of generated buttons stays hidden.
    connect(btnOk, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(btnInfo, &QPushButton::clicked, this, [this] {
        // The button toggles by the panel's current state, so its ">>" or "<<" caption always
        // matches the next action.
        if (InfoVisible())
            actHideInfoExecute();
        else
            actShowInfoExecute();
    });
    top->addWidget(pnlIcon);
    top->addWidget(pnlMsg, 1);
    top->addWidget(pnlInfoBtns);

    pnlButtons = new QWidget(this);
    // Init uses this fixed height to size and centre the row's buttons, and to reduce the message
    // height limit while the row is visible.
    pnlButtons->setFixedHeight(ui::Scaled(27));

    pnlInfo = new QWidget(this);
    auto* infoLayout = new QVBoxLayout(pnlInfo);
    infoLayout->setContentsMargins(ui::Scaled(6), ui::Scaled(6), ui::Scaled(6), ui::Scaled(6));
    memInfo = new QPlainTextEdit(pnlInfo);
    memInfo->setReadOnly(true);
    memInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memInfo->setMinimumSize(0, 0);
    infoLayout->addWidget(memInfo);

    root->addWidget(pnlTop);
    root->addWidget(pnlButtons);
    // Stretch 1 gives any height added by resizing to the details panel rather than the top row.
    root->addWidget(pnlInfo, 1);
    pnlInfo->hide();

    // Filters on both the memos and their viewports send Ctrl+C to the dialog's copy, whichever of
    // the two has the event.
    memMsg->installEventFilter(this);
    memMsg->viewport()->installEventFilter(this);
    memInfo->installEventFilter(this);
    memInfo->viewport()->installEventFilter(this);
}

TMsgDlg::~TMsgDlg() = default;

// The dialog lives on the stack and is destroyed when this returns; sender is not used. Init reads
// the type, details, message and buttons, so they must be set before it runs.
int TMsgDlg::ShowDlg(TMsgDlgType dlgType, QObject* /*sender*/, const QString& msg, const QString& info,
                     TMsgDlgButtons buttons) {
    TMsgDlg dlg;
    ui::StandAboveRunWindows(&dlg, true);
    dlg.SetDlgType(dlgType);
    dlg.SetInfo(info);
    dlg.SetDlgMessage(msg);
    dlg.SetDlgBtns(buttons);
    if (!dlg.Init())
        return mrNone;
    return dlg.exec();
}

int TMsgDlg::ShowWarning(QObject* sender, const QString& msg, TMsgDlgButtons buttons) {
    return ShowDlg(mtWarning, sender, msg, QString(), buttons);
}

int TMsgDlg::ShowInformation(QObject* sender, const QString& msg, TMsgDlgButtons buttons) {
    return ShowDlg(mtInformation, sender, msg, QString(), buttons);
}

int TMsgDlg::ShowConfirmation(QObject* sender, const QString& msg, TMsgDlgButtons buttons) {
    return ShowDlg(mtConfirmation, sender, msg, QString(), buttons);
}

// Fills message and details from e. ENError supplies both texts directly; an EOleSysError whose
// text parses as XML supplies its MESSAGE and ALTERMSG elements; any other exception keeps its
// message text with empty details.
void TMsgDlg::ExceptionTexts(const std::exception& e, QString& message, QString& details) {
    message = ExceptionMessage(e);
    details.clear();
    if (dynamic_cast<const EOleSysError*>(&e)) {
        // A COM error may carry a whole error document as its text.
        try {
            // A parse that throws is caught below, and a null root leaves the message unchanged.
            const XmlNode root = LoadXMLElement(message, false);
            if (root) {
                message = GetElementCDataText(root, QStringLiteral("MESSAGE"));
                details = GetElementCDataText(root, QStringLiteral("ALTERMSG"));
            }
        } catch (const std::exception&) {
            // Not XML: the plain message stays.
        }
    } else if (const auto* ne = dynamic_cast<const ENError*>(&e)) {
        // For ENError the base message taken above is replaced by Msg, and Info becomes the
        // details.
        message = ne->Msg();
        details = ne->Info();
    }
    // Both outputs leave here with CRLF line ends; ForDisplay turns them back into LF only for the
    // widgets.
    message = ToCrLf(message);
    details = ToCrLf(details);
}

void TMsgDlg::ShowException(QObject* sender, const std::exception& e) {
    QString message, details;
    ExceptionTexts(e, message, details);
    // Zero button bits, because the error layout supplies its own side OK button and details
    // toggle.
    ShowDlg(mtError, sender, message, details, 0);
}

// Lays out the dialog from FDlgType, FMsg, FInfo and FBtns. The steps run in this order: visible
// panels, message size, button row, details height, icon, then final size and position. The button
// row can widen the window, and the details are measured at the width that results.
bool TMsgDlg::Init() {
    const bool isError = FDlgType == mtError;
    setFont(ui::SystemUiFont());

    // Panels.
    pnlInfo->hide();
    // Only error dialogs show the side OK and details buttons.
    pnlInfoBtns->setVisible(isError);
    if (isError) {
        btnOk->setDefault(true);
        btnOk->setFocus();
    }
    // The row appears only for non-error dialogs with at least one bit set; error dialogs never
    // show it.
    const bool buttonsVisible = FBtns != 0 && !isError;
    pnlButtons->setVisible(buttonsVisible);
    const int iconWidth = ui::Scaled(42);
    pnlIcon->setFixedWidth(iconWidth);

    // Message layout, from the designed client area.
    int clientWidth = ui::Scaled(429);
    FTopHeight = ui::Scaled(60);
    const int margin = ui::Scaled(4);
    // Example with Scaled as identity for a non-error dialog: 42 + 0 + 8 = 50, leaving a memo
    // width of 429 - 50 = 379.
    const int chrome =
        iconWidth + (isError ? ui::Scaled(75) : 0) + 2 * margin; // client width less memo width
    const int memWidth = clientWidth - chrome;
    // 60 - 8 = 52 is the height the message can take before the top row must grow.
    const int memClientHeight = FTopHeight - 2 * margin;
    const QFont font = this->font();
    memMsg->clear();
    // Trimming before the punctuation check keeps a trailing line break from hiding a final full
    // stop.
    FMsg = TrimControls(FMsg);
    if (FMsg.isEmpty() && isError)
        FMsg = QStringLiteral("Ошибка");
    if (!FMsg.isEmpty()) {
        const QChar last = FMsg.back();
        // Example: "Файл не найден" becomes "Файл не найден."; a message ending in '.', '!' or '?'
        // is kept as it is.
        if (last != QLatin1Char('.') && last != QLatin1Char('!') && last != QLatin1Char('?'))
            FMsg += QLatin1Char('.');
        const QString shown = ForDisplay(FMsg);
        memMsg->setPlainText(shown);
        // Measured unwrapped first, to see whether the message fits on its own lines without
        // wrapping.
        QRect r = Measure(font, shown, 0);
        const QRect screen = ui::ScreenRect();
        const QRect work = ui::WorkArea();
        // Works out to half the screen width minus chrome; for example, 1920 / 2 - 50 = 910.
        const int maxW = screen.width() / 2 + memWidth - clientWidth;
        const int frameHeight = style()->pixelMetric(QStyle::PM_TitleBarHeight);
        // Example: a work area 1040 high, a 27-pixel row and a 30-pixel title bar give 346 - 27 -
        // 30 - 10 = 279.
        const int limit = work.height() / 3 - (buttonsVisible ? pnlButtons->height() : 0) - frameHeight - 10;
        // Short message: the window shrinks to the text, which is centred without wrapping.
        // Example: a 200x16 text gives a client width of 200 + 8 + 50 = 258 and a top margin of
        // (60 - 16) / 2 = 22.
        if (r.width() < maxW && r.height() < memClientHeight) {
            clientWidth = r.width() + 2 * margin + chrome;
            const int topMargin = qMax(0, (FTopHeight - r.height()) / 2);
            static_cast<QVBoxLayout*>(memMsg->parentWidget()->layout())
                ->setContentsMargins(margin, topMargin, margin, 0);
            QTextOption option = memMsg->document()->defaultTextOption();
            option.setAlignment(Qt::AlignHCenter);
            option.setWrapMode(QTextOption::NoWrap);
            memMsg->document()->setDefaultTextOption(option);
            // The text is set again after the option change so that it is laid out under the new
            // option.
            memMsg->setPlainText(shown);
        } else {
            // Long message: wrapped at maxW; anything taller than limit is cut to limit and
            // scrolled.
            r = Measure(font, shown, maxW);
            if (r.height() > limit) {
                r.setHeight(limit);
                memMsg->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                // The width grows by the scroll bar so that the bar does not cover wrapped text.
                r.setWidth(r.width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
            }
            clientWidth = r.width() + chrome + 10;
            // The top row grows by the excess; for example, a text 120 high against 52 gives 60 +
            // 68 = 128.
            if (r.height() > memClientHeight)
                FTopHeight = r.height() + FTopHeight - memClientHeight;
        }
    }
    pnlTop->setFixedHeight(FTopHeight);

    // Button row; the window is never narrower than the row it holds.
    qDeleteAll(FRowButtons);
    FRowButtons.clear();
    FCancelButton = nullptr;
    if (buttonsVisible) {
        const int rowHeight = pnlButtons->height();
        // The button height leaves a scaled margin of 8, split evenly above and below by top.
        const int h = rowHeight - Scale120(8);
        const int top = (rowHeight - h) / 2;
        for (const ButtonKind& kind : kButtons) {
            if (!(FBtns & (1u << kind.button)))
                continue;
            auto* button = new QPushButton(QString::fromUtf16(kind.caption), pnlButtons);
            button->setFont(font);
            const int width =
                qMax(Scale120(70), QFontMetrics(font).horizontalAdvance(button->text()) + Scale120(10));
            button->setGeometry(0, top, width, h);
            button->setFocusPolicy(Qt::StrongFocus);
            const int result = kind.result;
            // The result is captured by value, because kind is a loop reference.
            connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
            if (kind.isDefault)
                button->setDefault(true);
            if (kind.isCancel)
                FCancelButton = button;
            button->show();
            FRowButtons << button;
        }
        // Bits that match no table entry create no buttons, and then the row is hidden so
        // ComputeClientHeight leaves it out.
        if (FRowButtons.isEmpty()) {
            pnlButtons->hide();
        } else {
            // Starting at minus one gap gives n - 1 gaps for n buttons; two 70-wide buttons with
            // gap 10 give 150, so the client width is at least 170.
            int total = -Scale120(10);
            for (QPushButton* b : FRowButtons)
                total += b->width() + Scale120(10);
            clientWidth = qMax(clientWidth, total + 2 * Scale120(10));
            FRowButtons.first()->setFocus();
            // Tab order: the row first, then the side buttons.
            for (int i = 1; i < FRowButtons.size(); ++i)
                setTabOrder(FRowButtons[i - 1], FRowButtons[i]);
        }
    }

    // Details, measured at the width the window now has.
    FInfoHeight = 0;
    // The details height uses the width settled above, less the details margins and the always-on
    // scroll bar.
    if (!FInfo.isEmpty()) {
        memInfo->setPlainText(ForDisplay(FInfo));
        const int infoMargin = ui::Scaled(6);
        const int memInfoClient = clientWidth - 2 * infoMargin;
        const QRect t = Measure(memInfo->font(), ForDisplay(FInfo),
                                memInfoClient - style()->pixelMetric(QStyle::PM_ScrollBarExtent));
        // 10 plus the margins and the wrapped text height, capped at a third of the work area less
        // 10; for example, a 40-high text with margins of 6 gives 62.
        FInfoHeight = qMin(2 * infoMargin + t.height() + 10, ui::WorkArea().height() / 3 - 10);
    }
    // With no details the toggle stays disabled, and actShowInfoExecute returns early anyway.
    btnInfo->setEnabled(!FInfo.isEmpty());
    btnInfo->setText(QStringLiteral(">>"));

    // Icon by kind.
    QStyle::StandardPixmap pixmap = QStyle::SP_CustomBase;
    // mtCustom sets no pixmap, but the label still keeps its 32x32 space.
    switch (FDlgType) {
    case mtWarning:
        pixmap = QStyle::SP_MessageBoxWarning;
        break;
    case mtError:
        pixmap = QStyle::SP_MessageBoxCritical;
        break;
    case mtInformation:
        pixmap = QStyle::SP_MessageBoxInformation;
        break;
    case mtConfirmation:
        pixmap = QStyle::SP_MessageBoxQuestion;
        break;
    case mtCustom:
        break;
    }
    if (pixmap != QStyle::SP_CustomBase)
        imgIcon->setPixmap(style()->standardIcon(pixmap, nullptr, this).pixmap(32, 32));
    imgIcon->setFixedSize(32, 32);

    setWindowTitle(GetApplicationTitle());
    const int clientHeight = ComputeClientHeight();
    // Error dialogs stay resizable, and SetSizeLimits later bounds them; every other kind gets a
    // fixed size.
    if (isError)
        resize(clientWidth, clientHeight);
    else
        setFixedSize(clientWidth, clientHeight);
    // Centring the buttons has to wait until the window width is final.
    LayoutButtonRow();
    ui::CenterOnScreen(this);
    // Every kind except mtCustom beeps.
    if (FDlgType != mtCustom)
        QApplication::beep();

    // Once the modal loop runs, the final sizes are fixed.
    QTimer::singleShot(0, this, [this] { AfterShow(); });
    return true;
}

// isVisibleTo(this) reflects the panels' own show and hide state even before the dialog itself is
// shown.
int TMsgDlg::ComputeClientHeight() const {
    int height = FTopHeight;
    if (pnlButtons->isVisibleTo(this))
        height += pnlButtons->height();
    if (pnlInfo->isVisibleTo(this))
        height += FInfoHeight;
    return height;
}

// The width is kept as it is; only the height follows the visible panels.
void TMsgDlg::ApplyClientHeight() {
    if (FDlgType == mtError)
        resize(width(), ComputeClientHeight());
    else
        setFixedSize(width(), ComputeClientHeight());
}

void TMsgDlg::AfterShow() {
    ApplyClientHeight();
    // The first shown width becomes the smallest width an error dialog may be dragged to.
    FInitWidth = width();
    if (FDlgType == mtError)
        SetSizeLimits();
}

// Pins the current size, then frees the width upward from FInitWidth. With details open, the
// height may grow freely but not shrink below the top row plus the smaller of half the details
// height and 100; for example, 60 + min(150, 100) = 160.
void TMsgDlg::SetSizeLimits() {
    setMinimumSize(width(), height());
    setMaximumSize(width(), height());
    setMaximumWidth(QWIDGETSIZE_MAX);
    setMinimumWidth(FInitWidth > 0 ? FInitWidth : width());
    if (pnlInfo->isVisibleTo(this)) {
        setMaximumHeight(QWIDGETSIZE_MAX);
        setMinimumHeight(FTopHeight + qMin(FInfoHeight / 2, 100));
    }
}

// The old limits must be lifted before ApplyClientHeight, or its resize would be clamped to the
// previous height.
void TMsgDlg::ClearSizeLimits() {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

bool TMsgDlg::InfoVisible() const {
    return pnlInfo->isVisibleTo(this);
}

void TMsgDlg::actShowInfoExecute() {
    // Without details there is nothing to unfold.
    if (FInfo.isEmpty())
        return;
    pnlInfo->show();
    btnInfo->setText(QStringLiteral("<<"));
    ClearSizeLimits();
    ApplyClientHeight();
    if (FDlgType == mtError)
        SetSizeLimits();
}

void TMsgDlg::actHideInfoExecute() {
    pnlInfo->hide();
    btnInfo->setText(QStringLiteral(">>"));
    ClearSizeLimits();
    ApplyClientHeight();
    if (FDlgType == mtError)
        SetSizeLimits();
}

void TMsgDlg::actCopyInfoExecute() {
    // Trimming drops the CRLF separator when the details are empty, and also strips blanks at both
    // ends.
    QApplication::clipboard()->setText(TrimControls(FMsg + QStringLiteral("\r\n") + FInfo));
}

// Centres the row inside the button panel, keeping each button's y; for example, a 300-wide panel
// and a 150-wide row start at 75.
void TMsgDlg::LayoutButtonRow() {
    if (FRowButtons.isEmpty())
        return;
    const int gap = Scale120(10);
    int total = -gap;
    for (QPushButton* b : FRowButtons)
        total += b->width() + gap;
    // Before the panel is shown or sized, the dialog's width stands in for the panel width.
    int left = (pnlButtons->width() > 0 && pnlButtons->isVisible() ? pnlButtons->width() : width()) - total;
    left /= 2;
    for (QPushButton* b : FRowButtons) {
        b->move(left, b->y());
        left += b->width() + gap;
    }
}

void TMsgDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The row is centred again on every resize, because error dialogs can be resized by the user.
    LayoutButtonRow();
}

void TMsgDlg::reject() {
    // Esc without a cancel button and the close box both answer 2.
    done(mrCancel);
}

void TMsgDlg::keyPressEvent(QKeyEvent* event) {
    if (IsCopyKey(event)) {
        actCopyInfoExecute();
        event->accept();
        return;
    }
    // Plain Esc clicks the cancel button, so its own result is returned; without one, mrCancel.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        if (FCancelButton)
            FCancelButton->click();
        else
            done(mrCancel);
        return;
    }
    QDialog::keyPressEvent(event);
}

// ShortcutOverride is accepted so that the memo's own copy shortcut does not fire, and the copy
// runs only on the KeyPress, so it happens once per keystroke.
bool TMsgDlg::eventFilter(QObject* watched, QEvent* event) {
    // The dialog's copy wins over the memos' own copy of their selection.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (IsCopyKey(key)) {
            if (event->type() == QEvent::KeyPress)
                actCopyInfoExecute();
            event->accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace qub
