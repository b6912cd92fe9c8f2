#pragma once
// The updater's settings window: the kind of update (share folder, remote
// connection, list of folders), the folder settings and the components of the
// resource description; OK stores the choices and runs an update.
#include <QDialog>
#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;

namespace qub {

// What the window needs from the layers above it (the update driver).
struct TMainFormHooks {
    // One update run (RunUpdate with interactive true); raises when the run
    // failed, after having reported the failure itself.
    std::function<void(bool interactive)> RunUpdate;
    // True when the process-wide server session is open (GlobalServer active).
    std::function<bool()> IsServerActive;
    // Opens the session without a user and loads the update parameters the
    // server publishes (GlobalServer.OpenNoBody, TUpdateEngine.LoadParamsFromServer);
    // raises on failure.
    std::function<void()> ConnectServer;
};

class TMainForm : public QDialog {
public:
    // Builds the window and fills it from GlobalUpdaterParams; fails when the
    // resource description cannot be read.
    explicit TMainForm(TMainFormHooks hooks, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Fills the window from the settings.
    void FormCreate();
    // Enables the folder edits for the chosen kind.
    void aclPropertyUpdate();
    // Enables OK when a component is checked and the chosen kind has what it needs.
    void OkActionUpdate();
    // Stores the choices, connects when needed and runs the update.
    void OkActionExecute();
    // Closes the window (the program ends).
    void CancelActionExecute();
    // Keeps the count of checked components when the user changes a check.
    void lstListClickCheck(QListWidgetItem* item);
    // Runs both update handlers, as the action list does whenever the window is idle.
    void UpdateActions();

    // The number of checked components.
    int CountChecked() const { return FCountChecked; }

    QGroupBox* grpType = nullptr;
    QRadioButton* cmbShare = nullptr;
    QLabel* lblPath = nullptr;
    QLineEdit* edtPath = nullptr;
    QRadioButton* cmbCORBA = nullptr;
    QRadioButton* cmbExPathes = nullptr;
    QLabel* lblExPathes = nullptr;
    QLineEdit* edtExPathes = nullptr;
    QGroupBox* grpList = nullptr;
    QListWidget* lstList = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    void reject() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    TMainFormHooks FHooks;
    int FCountChecked = 0;
    bool FRunning = false;
};

} // namespace qub
