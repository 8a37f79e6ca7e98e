// askdesk: answers questions from the vector database that corpusmill built.
#include <cstdio>
#include <exception>

#include "apps/askdesk/fQuestionsAnswers.h"
#include "apps/common/ToolApplication.h"

int main() {
    using namespace wyn;
    // An exception that leaves the start, the message loop or the shutdown ends the program with a
    // line on stderr and exit code 1 instead of std::terminate.
    try {
        StartToolApplication();
        TFRMQuestionsAnswers* FRMQuestionsAnswers = nullptr;
        Application->CreateForm(FRMQuestionsAnswers);
        Application->Run();
        FinishToolApplication();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "askdesk: %s\n", e.what());
        return 1;
    }
    return 0;
}
