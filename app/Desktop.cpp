#include "app/Desktop.h"

#include "app/Application.h"
#include "app/FormState.h"
#include "app/SingleInstance.h"

namespace talvo {

namespace {

TFormState* KeepState(QWidget& window, const QString& stateFile)
{
    auto* state = new TFormState(&window, stateFile); // owned by the window
    state->Loaded();
    return state;
}

} // namespace

TDesktop::TDesktop(const QString& settingsDirectory, TSingleInstance* instance)
    : FStateFile(settingsDirectory + QLatin1Char('/') + TFormState::FileName()),
      FMainPtr(std::make_unique<TMainForm>(settingsDirectory)),
      Main(*FMainPtr),
      Form2(TEventJournal(settingsDirectory))
{
    // The windows exist from here on; each one's controls take their saved values in order.
    KeepState(Main, FStateFile);
    // The agenda's date pickers are for one day's work only.
    KeepState(Form1, FStateFile)->SetSaves(TFormState::DateTimePicker, false);
    KeepState(Form2, FStateFile);
    KeepState(Form4, FStateFile);

    Main.AttachWindows(Form3, Form4, Form5);
    Main.AttachAgendaWindows(Form1, Form2);
    TApplication::SetDroppedErrorSink([this](const QString& line) { Form2.JournalDroppedError(line); });
    if (instance)
        QObject::connect(instance, &TSingleInstance::HandOffReceived, &Main, &TMainForm::ReceiveHandOff);
}

TDesktop::~TDesktop()
{
    TApplication::SetDroppedErrorSink(nullptr);
    FMainPtr.reset(); // before the windows it reads
}

} // namespace talvo
