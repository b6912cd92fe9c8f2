#pragma once
// The server error dialog: the list of the error document's messages (each
// with an error or warning image), folded-out tabs with the details and the
// server's raw answer, and, for an ignorable error, the question
// "Игнорировать?" with "Да", "Да для всех" and "Нет".
#include "common/UiHooks.h"

#include <QDialog>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QTreeWidget;

namespace qub {

class ENError;
class INServerError;

// One entry of the message list.
struct TNodeData {
    QString Msg;
    qint32 Flags = 0;
};

class TNErrorDlg : public QDialog {
    Q_OBJECT
public:
    // Builds the window a third of the screen wide and high, in the system's font.
    TNErrorDlg();
    ~TNErrorDlg() override;

    // Fills the dialog from a raw answer, a message, details and the ignore options.
    void Init(const QString& responseData, const QString& message, const QString& exInfo, bool canIgnore,
              bool canIgnoreAll);

    // Builds, shows modally and frees one dialog; answers 6, 14 or 2.
    static int ShowDlg(const ErrorDialogData& data);
    static int ShowDlg(const ENError& e, bool canIgnore);
    static int ShowDlg(const std::shared_ptr<INServerError>& e);

    // The entries of the list, in order.
    QList<TNodeData> Entries() const;
    // Folds the details in or out (the "<<"/">>" button).
    void btnDetailsClick();
    // Puts the messages and the details on the clipboard.
    void actCopyInfoExecute();
    // True while the details are folded out (the tab strip is shown).
    bool DetailsUnfolded() const { return FUnfolded; }
    // Captions of the tabs shown, in order; empty while folded.
    QStringList VisibleTabs() const;
    // Caption of the active page.
    QString ActivePage() const;

    // The standard 24 × 24 images of the list: 0 error (red), 1 warning (amber).
    static QPixmap ListImage(int index);

    QLabel* imgIcon = nullptr;
    QLabel* panTitleMsg = nullptr;
    QTreeWidget* trvData = nullptr;
    QPlainTextEdit* edtAltMsg = nullptr;
    QPlainTextEdit* edtResponse = nullptr;
    QPushButton* btnDetails = nullptr;
    QPushButton* btnYes = nullptr;
    QPushButton* btnYesToAll = nullptr;
    QPushButton* btnCancel = nullptr;

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void AddEntry(const QString& msg, qint32 flags);
    void Fold();
    void Unfold();
    void SwitchHeight(bool unfolded);
    void FitToList();

    bool FCanIgnore = false;
    QString FAltMsg;
    bool FUnfolded = false;
    int FDetails_H[2] = {0, 0};
    QTabBar* FTabs = nullptr;
    QStackedWidget* FPages = nullptr;
};

} // namespace qub
