/*
 * Shows a server error in a resizable dialog that can also ask whether to ignore it. The ShowDlg
 * overloads gather the response text, message, extra info and ignore flags into ErrorDialogData,
 * build a dialog on the stack, call Init and exec it. Init parses the response as XML and fills a
 * one-column list with one entry per element under ERROR-LIST, or with a single entry holding the
 * plain message. It then fills the details and raw-response memos and folds the dialog. The list's
 * delegate draws a painted image beside word-wrapped text and measures its rows again when the
 * width changes; when the dialog is shown it shrinks to fit the list.
 */
#include "ui/NErrorDlg.h"

#include "common/NSysUtils.h"
#include "common/NXMLUtils.h"
#include "common/XMLUtils.h"
#include "server/errors/NError.h"
#include "server/session/NServerIntf.h"
#include "ui/UiGeometry.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace qub {

namespace {

// The image is square; the delegate's layout and ListImage both use this size.
constexpr int kImageSize = 24;
// The item data role that holds an entry's flags; bit 0 picks the warning image.
constexpr int kFlagsRole = Qt::UserRole + 1;

// What the memos show: line ends as the widgets expect them.
QString ForDisplay(const QString& text) {
    // CRLF is replaced before lone CR, so each line break becomes exactly one LF.
    QString result = text;
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

// Draws each entry with its image and its text wrapped within the column;
// its height is max(image, wrapped text + 6).
class EntryDelegate : public QStyledItemDelegate {
public:
    // The view is kept for its font, viewport width and indentation, which every measurement uses.
    explicit EntryDelegate(QTreeView* view) : QStyledItemDelegate(view), view_(view) {}

    static constexpr int kGap = 4;

    // Example: a 300-wide row leaves 300 - 24 - 4 = 272 for text; the result is never below 1.
    int TextWidth(int rowWidth) const { return qMax(1, rowWidth - kImageSize - kGap); }

    int EntryHeight(const QModelIndex& index, int rowWidth) const {
        const QFontMetrics fm(view_->font());
        const QString text = ForDisplay(index.data(Qt::DisplayRole).toString());
        const int textHeight =
            text.isEmpty()
                ? 0
                : fm.boundingRect(QRect(0, 0, TextWidth(rowWidth), 1), Qt::TextWordWrap, text).height();
        // Example: two wrapped lines of 16 give 32 + 6 = 38; a single line gives 22, which is
        // raised to the image's 24.
        return qMax(kImageSize, textHeight + 6);
    }

    // The width an entry has in the column (the tree's indentation left of it).
    int RowWidth() const { return qMax(1, view_->viewport()->width() - view_->indentation()); }

    // The style option is ignored; the viewport width is used instead, so rows change height when
    // EntryList asks for a new layout.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        return QSize(RowWidth(), EntryHeight(index, RowWidth()));
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // Text and icon are cleared so that the style draws only the background and the selection;
        // the text and image are drawn below.
        opt.text.clear();
        opt.icon = QIcon();
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
        const QRect r = option.rect;
        const int flags = index.data(kFlagsRole).toInt();
        painter->drawPixmap(r.left(), r.top() + (r.height() - kImageSize) / 2,
                            TNErrorDlg::ListImage(flags & 1));
        // A three-pixel inset at the top and the bottom matches the + 6 in EntryHeight.
        const QRect textRect(r.left() + kImageSize + kGap, r.top() + 3, TextWidth(r.width()), r.height() - 6);
        // Selected rows use the highlighted-text colour so the text stays readable on the
        // selection.
        painter->setPen(option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                                   : QPalette::Text));
        painter->setFont(view_->font());
        painter->drawText(textRect, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter,
                          ForDisplay(index.data(Qt::DisplayRole).toString()));
    }

    // In-place editing shows the text for selecting; nothing edited is kept.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        // A read-only memo lets the user select and copy part of an entry's text.
        auto* editor = new QPlainTextEdit(parent);
        editor->setReadOnly(true);
        editor->setFrameShape(QFrame::NoFrame);
        return editor;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        static_cast<QPlainTextEdit*>(editor)->setPlainText(
            ForDisplay(index.data(Qt::DisplayRole).toString()));
    }
    // Nothing is written back, so the list text never changes through editing.
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex&) const override {
        // The editor covers only the text area and leaves the image visible.
        editor->setGeometry(option.rect.adjusted(kImageSize + kGap, 0, 0, 0));
    }

private:
    QTreeView* view_;
};

// The message list: entries measured again whenever the width changes.
class EntryList : public QTreeWidget {
public:
    explicit EntryList(QWidget* parent) : QTreeWidget(parent) {
        delegate_ = new EntryDelegate(this);
        setItemDelegate(delegate_);
    }
    EntryDelegate* Delegate() const { return delegate_; }
    // The sum of the heights of all top-level entries at the current width.
    int TotalHeight() const {
        int total = 0;
        for (int i = 0; i < topLevelItemCount(); ++i)
            total += delegate_->EntryHeight(indexFromItem(topLevelItem(i)), delegate_->RowWidth());
        return total;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QTreeWidget::resizeEvent(event);
        // A delayed items layout makes the view ask sizeHint again at the new width, so wrapped
        // rows change height.
        scheduleDelayedItemsLayout();
    }

private:
    EntryDelegate* delegate_;
};

bool IsCopyKey(QKeyEvent* event) {
    // Accepts the platform copy sequence, and also C with Control held whatever other modifiers
    // are down.
    return event->matches(QKeySequence::Copy) ||
           (event->key() == Qt::Key_C && (event->modifiers() & Qt::ControlModifier));
}

QPlainTextEdit* MakeMemo(QWidget* parent) {
    auto* memo = new QPlainTextEdit(parent);
    memo->setReadOnly(true);
    memo->setFrameShape(QFrame::NoFrame);
    // No wrapping, with both scroll bars always on, so long response lines show as they are.
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return memo;
}

} // namespace

// Paints the list image at the device pixel ratio: an index of 1 gets the warning colours and
// marks, any other index the error colours. The paths are drawn in the 24-unit logical space.
QPixmap TNErrorDlg::ListImage(int index) {
    // Without an application object the ratio falls back to 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(kImageSize, kImageSize) * ratio);
    // The backing pixmap has physical size; setting the ratio keeps it 24 logical units wide for
    // drawing.
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const bool warning = index == 1;
    const QColor fill = warning ? QColor(0xF5, 0xB0, 0x00) : QColor(0xD9, 0x2B, 0x22);
    const QColor edge = warning ? QColor(0xB0, 0x78, 0x00) : QColor(0x9E, 0x14, 0x10);
    const QColor mark = warning ? Qt::black : Qt::white;
    QPainterPath triangle;
    triangle.moveTo(12, 1.5);
    triangle.lineTo(22.5, 21.5);
    triangle.lineTo(1.5, 21.5);
    triangle.closeSubpath();
    p.setPen(QPen(edge, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(triangle);
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    QPainterPath bar;
    bar.moveTo(10.6, 7.5);
    bar.lineTo(13.4, 7.5);
    bar.lineTo(12.7, 15.2);
    bar.lineTo(11.3, 15.2);
    bar.closeSubpath();
    p.drawPath(bar);
    p.drawEllipse(QPointF(12, 18.2), 1.5, 1.5);
    return pixmap;
}

// Builds the fixed parts: a title line, pages switched by a tab strip, and a button row. Init
// fills the texts and chooses which buttons show; the window starts at a third of the screen.
TNErrorDlg::TNErrorDlg()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint) {
    setWindowTitle(QStringLiteral("NErrorDlg"));
    setFont(ui::SystemUiFont());
    // Lower bound on the size; FitToList never shrinks the height below it.
    setMinimumSize(ui::Scaled(400), ui::Scaled(240));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Title line with its icon and a soft line along its bottom.
    auto* panTitle = new QWidget(this);
    panTitle->setFixedHeight(ui::Scaled(44));
    auto* titleLayout = new QHBoxLayout(panTitle);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(0);
    imgIcon = new QLabel(panTitle);
    imgIcon->setFixedWidth(ui::Scaled(40));
    imgIcon->setAlignment(Qt::AlignCenter);
    imgIcon->setContentsMargins(ui::Scaled(3), ui::Scaled(3), ui::Scaled(3), ui::Scaled(3));
    panTitleMsg = new QLabel(QStringLiteral("Ошибки при выполнении операции."), panTitle);
    panTitleMsg->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    titleLayout->addSpacing(ui::Scaled(3));
    titleLayout->addWidget(imgIcon);
    titleLayout->addSpacing(ui::Scaled(12));
    titleLayout->addWidget(panTitleMsg, 1);
    auto* bevel = new QFrame(this);
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    root->addWidget(panTitle);
    root->addWidget(bevel);

    // The pages, with a tab strip that is hidden while the details are folded.
    auto* pgsData = new QWidget(this);
    auto* pagesLayout = new QVBoxLayout(pgsData);
    pagesLayout->setContentsMargins(ui::Scaled(4), ui::Scaled(4), ui::Scaled(4), 0);
    pagesLayout->setSpacing(0);
    FTabs = new QTabBar(pgsData);
    FTabs->setExpanding(false);
    FTabs->setUsesScrollButtons(true);
    FTabs->addTab(QStringLiteral("Ошибка"));
    FTabs->addTab(QStringLiteral("Подробно"));
    FTabs->addTab(QStringLiteral("Ответ сервера"));
    FPages = new QStackedWidget(pgsData);
    FPages->setFrameShape(QFrame::StyledPanel);
    auto* list = new EntryList(FPages);
    trvData = list;
    trvData->setFrameShape(QFrame::NoFrame);
    trvData->setColumnCount(1);
    trvData->setHeaderLabels({QStringLiteral("text")});
    trvData->setHeaderHidden(true);
    trvData->header()->setStretchLastSection(true);
    trvData->setRootIsDecorated(true);
    trvData->setUniformRowHeights(false);
    trvData->setWordWrap(true);
    trvData->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Clicking an already selected entry opens the read-only editor for selecting text.
    trvData->setEditTriggers(QAbstractItemView::SelectedClicked);
    edtAltMsg = MakeMemo(FPages);
    edtResponse = MakeMemo(FPages);
    FPages->addWidget(trvData);
    FPages->addWidget(edtAltMsg);
    FPages->addWidget(edtResponse);
    // Tab indexes map straight onto page indexes (0 list, 1 details, 2 response), so the order of
    // addTab and addWidget must match.
    connect(FTabs, &QTabBar::currentChanged, FPages, &QStackedWidget::setCurrentIndex);
    pagesLayout->addWidget(FTabs);
    pagesLayout->addWidget(FPages, 1);
    root->addWidget(pgsData, 1);

    // Button row.
    auto* panButons = new QWidget(this);
    panButons->setFixedHeight(ui::Scaled(35));
    auto* buttons = new QHBoxLayout(panButons);
    buttons->setContentsMargins(ui::Scaled(6), ui::Scaled(6), ui::Scaled(6), ui::Scaled(6));
    buttons->setSpacing(ui::Scaled(6));
    btnDetails = new QPushButton(QStringLiteral("<<"), panButons);
    btnDetails->setFixedSize(ui::Scaled(59), ui::Scaled(23));
    btnYes = new QPushButton(QStringLiteral("Да"), panButons);
    btnYesToAll = new QPushButton(QStringLiteral("Да для всех"), panButons);
    btnCancel = new QPushButton(QStringLiteral("Нет"), panButons);
    for (QPushButton* b : {btnYes, btnYesToAll, btnCancel})
        b->setFixedSize(ui::Scaled(90), ui::Scaled(23));
    // Not auto-default, so focus on the toggle does not make Enter fold instead of answering.
    btnDetails->setAutoDefault(false);
    buttons->addWidget(btnDetails);
    buttons->addStretch(1);
    buttons->addWidget(btnYes);
    buttons->addWidget(btnYesToAll);
    buttons->addWidget(btnCancel);
    root->addWidget(panButons);
    // Yes is the default while ignoring is offered; Init gives the default to the cancel button
    // when it is not.
    btnYes->setDefault(true);
    connect(btnDetails, &QPushButton::clicked, this, [this] { btnDetailsClick(); });
    connect(btnYes, &QPushButton::clicked, this, [this] { done(mrYes); });
    connect(btnYesToAll, &QPushButton::clicked, this, [this] { done(mrYesToAll); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });

    // Filters route Ctrl+C, and Ctrl+A in the memos, through eventFilter.
    for (QWidget* w : {static_cast<QWidget*>(edtAltMsg), static_cast<QWidget*>(edtResponse),
                       static_cast<QWidget*>(trvData)})
        w->installEventFilter(this);

    const QRect screen = ui::ScreenRect();
    // A third of the screen in each direction, but never below the minimum size.
    resize(qMax(minimumWidth(), screen.width() / 3), qMax(minimumHeight(), screen.height() / 3));
    ui::CenterOnScreen(this);
}

TNErrorDlg::~TNErrorDlg() = default;

// Must run once before exec. It sets the title, icon and visible buttons from the ignore flags,
// builds the entries from the response or the plain message, fills the memos, then folds the
// dialog and sets both remembered heights.
void TNErrorDlg::Init(const QString& responseData, const QString& message, const QString& exInfo,
                      bool canIgnore, bool canIgnoreAll) {
    FCanIgnore = canIgnore;
    setWindowTitle(GetApplicationTitle());

    const QStyle::StandardPixmap icon =
        FCanIgnore ? QStyle::SP_MessageBoxQuestion : QStyle::SP_MessageBoxCritical;
    if (FCanIgnore)
        panTitleMsg->setText(panTitleMsg->text() + QStringLiteral(" Игнорировать?"));
    imgIcon->setPixmap(style()->standardIcon(icon, nullptr, this).pixmap(32, 32));

    btnYes->setVisible(FCanIgnore);
    // Yes to all is offered only when ignoring is offered at all.
    btnYesToAll->setVisible(FCanIgnore && canIgnoreAll);
    // When the error cannot be ignored, only the cancel button remains; it reads OK, is the
    // default and still returns mrCancel.
    if (!FCanIgnore) {
        btnCancel->setText(QStringLiteral("OK"));
        btnCancel->setDefault(true);
    }

    XmlNode rootNode;
    if (!responseData.isEmpty()) {
        try {
            // Any exception from parsing leaves a null node, which takes the else branch below.
            rootNode = XMLPr::LoadRootNode(responseData);
        } catch (...) {
            rootNode = XmlNode(); // an unreadable answer falls back to the plain message
        }
    }
    trvData->clear();
    if (rootNode) {
        // The parsed document is shown indented; an unparsed response is shown as received.
        edtResponse->setPlainText(ForDisplay(rootNode.xmlIndented()));
        XmlNode list;
        if (XMLPr::FindChildNode(rootNode, QStringLiteral("ERROR-LIST"), list)) {
            for (XmlNode child = list.firstChild(); child; child = child.nextSibling()) {
                if (!child.isElement())
                    continue;
                const QString msg = XMLPr::GetChildCData(child, QStringLiteral("MESSAGE")).toString();
                // A missing or non-numeric flags attribute counts as an error entry.
                const qint32 flags = child.attribute(QStringLiteral("flags")).toString().trimmed().toInt();
                // Each element child of ERROR-LIST becomes one entry, in document order; other
                // node kinds are skipped.
                AddEntry(msg, flags);
            }
        } else {
            // A readable response without ERROR-LIST shows the plain message; its image is the
            // warning one when ignoring is allowed.
            AddEntry(message, FCanIgnore ? 1 : 0);
        }
    } else {
        AddEntry(message, FCanIgnore ? 1 : 0);
        edtResponse->setPlainText(ForDisplay(responseData));
    }
    // The details are kept unconverted for the clipboard copy.
    FAltMsg = exInfo;
    edtAltMsg->setPlainText(ForDisplay(exInfo));

    // Fold stores the current height and resizes only when the folded slot is positive; the two
    // assignments after it then set the slots.
    Fold();
    // Slot 0 holds the folded height and slot 1 the unfolded height. Each switch saves the current
    // height into the slot being left, so the first unfold opens at a third of the screen height.
    FDetails_H[0] = 0;
    FDetails_H[1] = ui::ScreenRect().height() / 3;
}

void TNErrorDlg::AddEntry(const QString& msg, qint32 flags) {
    auto* item = new QTreeWidgetItem(trvData, QStringList{msg});
    item->setData(0, kFlagsRole, flags);
    // The editable flag is needed for SelectedClicked to open the read-only editor.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
}

// Returns the top-level entries' text and flags in list order.
QList<TNodeData> TNErrorDlg::Entries() const {
    QList<TNodeData> entries;
    for (int i = 0; i < trvData->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = trvData->topLevelItem(i);
        entries.append({item->text(0), item->data(0, kFlagsRole).toInt()});
    }
    return entries;
}

// The dialog lives on the stack and is freed when this returns, with exec's result.
int TNErrorDlg::ShowDlg(const ErrorDialogData& data) {
    TNErrorDlg dlg;
    ui::StandAboveRunWindows(&dlg, true);
    dlg.Init(data.responseData, data.message, data.exInfo, data.canIgnore, data.canIgnoreAll);
    return dlg.exec();
}

int TNErrorDlg::ShowDlg(const ENError& e, bool canIgnore) {
    return ShowDlg(
        ErrorDialogData{e.ResponseData(), e.Msg(), e.Info(), canIgnore, !e.IgnoreParams().isEmpty()});
}

int TNErrorDlg::ShowDlg(const std::shared_ptr<INServerError>& e) {
    return ShowDlg(ErrorDialogData{e->GetResponseData(), e->GetMessageText(), e->GetExInfo(),
                                   e->GetIgnorable(), e->HasIgnoreParams()});
}

void TNErrorDlg::Fold() {
    // Folding always returns to the error list on tab 0.
    FUnfolded = false;
    FTabs->hide();
    FTabs->setCurrentIndex(0);
    FPages->setCurrentIndex(0);
    btnDetails->setText(QStringLiteral("<<"));
    SwitchHeight(false);
}

void TNErrorDlg::Unfold() {
    FUnfolded = true;
    const bool details = !edtAltMsg->toPlainText().isEmpty();
    // The details tab shows only when there is text; the response tab additionally needs developer
    // mode.
    const bool response = IsDeveloperMode() && !edtResponse->toPlainText().isEmpty();
    FTabs->setTabVisible(0, true);
    FTabs->setTabVisible(1, details);
    FTabs->setTabVisible(2, response);
    FTabs->show();
    // Opens on the details page when there is one, otherwise on the list.
    FTabs->setCurrentIndex(details ? 1 : 0);
    FPages->setCurrentIndex(details ? 1 : 0);
    btnDetails->setText(QStringLiteral(">>"));
    SwitchHeight(true);
    FPages->currentWidget()->setFocus();
}

void TNErrorDlg::SwitchHeight(bool unfolded) {
    // Example: folded at 300 with 360 stored for unfolded, an unfold stores 300 in slot 0 and
    // resizes to 360. A slot of zero skips the resize.
    FDetails_H[unfolded ? 0 : 1] = height();
    if (FDetails_H[unfolded ? 1 : 0] > 0)
        resize(width(), FDetails_H[unfolded ? 1 : 0]);
    // The frame height covers the title bar and borders, so the whole window, frame included, is
    // centred vertically and x is kept.
    const int frameHeight = frameGeometry().height() - geometry().height();
    move(x(), ui::ScreenRect().top() + (ui::ScreenRect().height() - height() - frameHeight) / 2);
}

void TNErrorDlg::btnDetailsClick() {
    if (FUnfolded)
        Fold();
    else
        Unfold();
}

QStringList TNErrorDlg::VisibleTabs() const {
    QStringList tabs;
    // Returns nothing while folded, since the strip is hidden then.
    if (!FTabs->isVisibleTo(this))
        return tabs;
    for (int i = 0; i < FTabs->count(); ++i)
        if (FTabs->isTabVisible(i))
            tabs << FTabs->tabText(i);
    return tabs;
}

QString TNErrorDlg::ActivePage() const {
    // Valid because tab and page indexes correspond one to one.
    return FTabs->tabText(FPages->currentIndex());
}

void TNErrorDlg::actCopyInfoExecute() {
    QString text;
    // Non-empty entry texts are joined with CRCR, and the details follow after a further CRCR even
    // when they are empty.
    for (const TNodeData& entry : Entries()) {
        if (entry.Msg.isEmpty())
            continue;
        if (!text.isEmpty())
            text += QStringLiteral("\r\r");
        text += entry.Msg;
    }
    // The details keep the text they were given, line ends included.
    text += QStringLiteral("\r\r") + FAltMsg;
    QApplication::clipboard()->setText(text);
}

// Only shrinks: the height drops by the list's unused viewport space, but never below the minimum
// height.
void TNErrorDlg::FitToList() {
    // Activating the layout first makes the viewport height reflect the current window size.
    if (layout())
        layout()->activate();
    auto* list = static_cast<EntryList*>(trvData);
    const int sum = list->TotalHeight();
    // At least three text lines high. Example: entries summing to 48 give 54; if the viewport is
    // 200, the window loses 146.
    const int needed = qMax(sum + 6, 3 * QFontMetrics(font()).boundingRect(QStringLiteral("W")).height());
    const int client = trvData->viewport()->height();
    if (client > needed)
        resize(width(), qMax(minimumHeight(), height() - (client - needed)));
}

void TNErrorDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Fitting runs after the base show, when the widget geometry is real.
    FitToList();
}

void TNErrorDlg::reject() {
    // The close box and Esc both give mrCancel.
    done(mrCancel);
}

void TNErrorDlg::keyPressEvent(QKeyEvent* event) {
    // Ctrl+C copies the entries and details, whatever has focus.
    if (IsCopyKey(event)) {
        actCopyInfoExecute();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TNErrorDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // As in the message dialog, the override is accepted to block the widget's own copy, and
        // the copy runs once, on KeyPress.
        if (IsCopyKey(key)) {
            if (event->type() == QEvent::KeyPress)
                actCopyInfoExecute();
            event->accept();
            return true;
        }
        auto* memo = qobject_cast<QPlainTextEdit*>(watched);
        // Ctrl+A selects all only in the memos, whose qobject_cast succeeds; in the tree it falls
        // through to the base filter.
        if (memo && key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier)) {
            if (event->type() == QEvent::KeyPress)
                memo->selectAll();
            event->accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace qub
