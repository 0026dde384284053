#pragma once
#include "app/Form1.h"
#include "app/Form2.h"
#include "app/Form3.h"
#include "app/Form4.h"
#include "app/Form5.h"
#include "app/MainForm.h"

#include <memory>

namespace talvo {

class TSingleInstance;

// The program's windows, created in their fixed order (main, agenda, log, accounts,
// configuration, call) and wired together: the menu items show the secondary windows, the
// client's log and the dropped errors reach the log window, the windows' option controls are
// restored from the state file as each window is made and saved when the main window closes,
// and a running instance's hand-offs fill the dial fields. GUI thread only.
class TDesktop {
public:
    // instance: the single-instance guard of this process, or null; it must outlive this.
    TDesktop(const QString& settingsDirectory, TSingleInstance* instance = nullptr);
    ~TDesktop();
    TDesktop(const TDesktop&) = delete;
    TDesktop& operator=(const TDesktop&) = delete;

    QString StateFile() const { return FStateFile; }

private:
    QString FStateFile;
    std::unique_ptr<TMainForm> FMainPtr;

public:
    TMainForm& Main;
    TForm1 Form1;
    TForm2 Form2;
    TForm3 Form3;
    TForm4 Form4;
    TForm5 Form5;
};

} // namespace talvo
