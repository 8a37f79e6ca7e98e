// corpusmill: builds the vector database from text files.
#include <cstdio>
#include <exception>

#include "apps/common/ToolApplication.h"
#include "apps/corpusmill/fOpenAIEmbeddings.h"

// An exception from start-up, window creation or the message loop becomes one line on standard
// error and exit code 1, provided it derives from std::exception.
int main() {
    using namespace wyn;
    try {
        StartToolApplication();
        TFRMOpenAIEmbeddings* FRMOpenAIEmbeddings = nullptr;
        Application->CreateForm(FRMOpenAIEmbeddings);
        Application->Run();
        FinishToolApplication();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corpusmill: %s\n", e.what());
        return 1;
    }
    return 0;
}
