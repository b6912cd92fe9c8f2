#pragma once
// The window of qub1to2cfg: shows the converter settings (ConversionSettings)
// for editing, writes them to qub1to2.ini and starts the converter.
#include <QString>
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace qub {

// Starts qub1to2.exe without arguments and without waiting: the program in
// program_folder first (its name matched without regard to case), else the one
// found on the search path. A Windows program file is started through wine.
// Raises Exception, in Russian, naming the program tried and why it could not
// be started (not found, not executable, no wine for a Windows program, or
// the system's refusal).
void StartConverter(const QString& program_folder);

// The editor's main window; sizes are designed at 120 dots per inch and scaled to the screen.
class TfrmEditor : public QWidget {
    Q_OBJECT
public:
    // Creates the window with every control; nothing is read until it is shown.
    explicit TfrmEditor(QWidget* parent = nullptr);
    ~TfrmEditor() override;

    // Fills the controls from ConversionSettings.
    void ConfigToForm();
    // Takes the controls into ConversionSettings in a fixed order; an operation
    // date that is no date raises EConvertError and leaves the later values untaken.
    void FormToConfig();
    // True while the last load of the file failed before it could read the
    // values (the file exists but cannot be read): nothing is written then,
    // since the window does not show what the file holds.
    bool LoadFailed() const { return FLoadFailed; }
    // False (after telling the user) when the entry's name is a protected substitution.
    bool CanChangeEntry(const QString& entry);
    // Asks for a new name=value entry and appends it; raises Exception when it
    // has no "=" or would not be read back from the file as written.
    void AddEntry(QListWidget* list);
    // Asks for a new text of the selected entry; raises Exception as AddEntry does.
    void EditEntry(QListWidget* list);
    // Deletes the selected entry unless it is protected.
    void DeleteEntry(QListWidget* list);

    // Designed length (at 120 dots per inch) in pixels of the window's screen.
    int Scaled(int designed) const;

    // The controls, named and grouped as designed; the window owns them.
    QGroupBox* gobLog;
    QLabel* Label1;
    QLineEdit* edtLogFileName;
    QCheckBox* chkClearLog;

    QGroupBox* gobQUB1;
    QLabel* Label2;
    QLineEdit* edtDBName;
    QLabel* Label3;
    QLineEdit* edtDBuser;
    QLabel* Label4;
    QLineEdit* edtDBPassword;

    QGroupBox* gobQUB2;
    QLabel* Label5;
    QLineEdit* edtServer;
    QLabel* Label6;
    QLineEdit* edtPort;
    QLabel* Label7;
    QLineEdit* edtUser;
    QLabel* Label8;
    QLineEdit* edtPassword;
    QLabel* Label9;
    QLineEdit* edtBudgetID;
    QLabel* Label10;
    QLineEdit* edtOperDate;

    QGroupBox* gobProgramParams;
    QLabel* Label11;
    QLineEdit* edtUFKRole;
    QCheckBox* chkRestrictPacketProcess;
    QCheckBox* chkPause;
    QCheckBox* chkTest;
    QCheckBox* chkQUB11;
    QCheckBox* chkConvert42to78;

    QGroupBox* gobObjects;
    QListWidget* lstObjects;

    QGroupBox* gobClass44;
    QListWidget* lstConversion44;
    QPushButton* butAdd44;
    QPushButton* butEdit44;
    QPushButton* butDelete44;

    QGroupBox* gobClass45;
    QListWidget* lstConversion45;
    QPushButton* butAdd45;
    QPushButton* butEdit45;
    QPushButton* butDelete45;

    QPushButton* butLoad;
    QPushButton* butSave;
    QPushButton* butRun;
    QPushButton* butClose;
    // The sign of the last save ("Записано в ЧЧ:ММ:СС"), left of the bottom row.
    QLabel* lblSaved;

public slots:
    // Reads qub1to2.ini into the window when it is shown.
    void FormShow();
    // "Прочитать конфигурацию": reads the file again, dropping unsaved edits.
    void butLoadClick();
    // "Записать конфигурацию": writes the window's values to the file.
    void butSaveClick();
    // "Запустить конверацию": writes the file, then starts the converter.
    void butRunClick();
    // "Выход": closes the window without saving.
    void butCloseClick();
    // "Добавить", "Редактировать" (also a double click on a row) and "Удалить"
    // of the substitution lists of classes 44 and 45.
    void butAdd44Click();
    void butEdit44Click();
    void butDelete44Click();
    void butAdd45Click();
    void butEdit45Click();
    void butDelete45Click();

protected:
    void showEvent(QShowEvent* event) override;
    // Closing with values not written asks whether to write them first.
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    // True when every caption fits the designed size of its control.
    bool captions_fit() const;
    // Desktop fonts run wider than the designed one: the font is made smaller
    // (never below three quarters) until every caption fits.
    void fit_font();
    // Shows an error the way the application's error box does.
    void ShowError(const QString& message);
    // Runs one event handler; an error it raises is shown in the error box.
    template <typename F> void Handle(F&& handler);
    // LoadConfig and ConfigToForm; a date that is no date still fills the window.
    void LoadIntoForm();
    // Raises when the file must not be written (see LoadFailed).
    void CheckMayWrite() const;
    // Asks for an entry's text in the input box; false when cancelled.
    bool AskEntry(const QString& title, QString& text);
    // Raises the reason why text cannot be a substitution entry, if any.
    void CheckEntry(const QString& text) const;
    // Shows whether the operation date field holds the file's unreadable date.
    void MarkOperDate(bool bad);
    // Everything the controls show, to tell whether the user changed anything.
    QStringList FormState() const;
    // FormToConfig and SaveConfig, then the sign of the save; raises as they do.
    void SaveForm();

    bool FLoadFailed = false;
    // The controls as last loaded or written.
    QStringList FSavedState;
    // The missing file was reported already (it is reported once).
    bool FMissingFileTold = false;
};

} // namespace qub
