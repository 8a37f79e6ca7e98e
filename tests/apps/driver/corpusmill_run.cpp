// corpusmill as a user runs it, for the tests of runs in processes that follow each other: the program's
// own start (settings from the ".ini" beside this executable, so a test copies it into its folder
// first), a click of "Create Embeddings From File" on the text file named by the argument, a close of the
// window, and the program's own end (which saves the settings). Message boxes go to stderr; the exit code
// is 0 when none was shown.
#include <QApplication>
#include <QMetaObject>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "apps/common/ToolApplication.h"
#include "apps/corpusmill/fOpenAIEmbeddings.h"
#include "platform/forms/Dialogs.h"

int main(int argc, char** argv) {
    using namespace wyn;
    if (argc != 2) {
        std::fprintf(stderr, "usage: corpusmill_run TEXTFILE\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string textFile = argv[1];
    int shown = 0;
    StartToolApplication();
    Application->MessageBoxHook = [&shown](const std::string&, const std::string& text) {
        ++shown;
        std::fprintf(stderr, "message: %s\n", text.c_str());
    };
    TOpenDialog::TestAnswer = [&textFile](const TOpenDialog&) -> std::optional<std::string> {
        return textFile;
    };

    TFRMOpenAIEmbeddings* FRMOpenAIEmbeddings = nullptr;
    Application->CreateForm(FRMOpenAIEmbeddings);
    // What the user does once the window shows: one run, then closing the window.
    QMetaObject::invokeMethod(
        qApp,
        [FRMOpenAIEmbeddings] {
            FRMOpenAIEmbeddings->btnCreateEmbeddingsFromFile->Click();
            FRMOpenAIEmbeddings->Close();
        },
        Qt::QueuedConnection);
    Application->Run();
    FinishToolApplication();
    TOpenDialog::TestAnswer = nullptr;
    return shown == 0 ? 0 : 1;
}
