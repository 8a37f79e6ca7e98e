/*
 * Drives the form library without a display and checks how its controls, layout, dialogs and error
 * handling behave. A global environment starts the application object before the tests and shuts
 * it down after them. Most tests build their own TestForm, act on its controls from code, and read
 * the result back through getters or handlers that capture local variables. The message box and
 * open dialog hooks outlive a single test, so the tests that set them also reset them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/forms/Dialogs.h"
#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls.h"
#include "support/TestSupport.h"

using namespace wyn;

namespace {
class FormsEnv : public testing::Environment {
public:
    void SetUp() override {
        // Must precede Initialize, because Qt chooses its platform plugin when its application
        // object is created.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        Application->Initialize();
    }
    void TearDown() override { DoneApplication(); }
};
// Registered during static initialization, before the tests run. Google Test takes ownership of
// the object, so nothing here may delete it.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new FormsEnv);

// Fixed form for the tests: a 50 pixel top panel with an edit and a combo box, above a client
// panel filled by a memo. The constructor argument names the owner, while SetParent decides where
// a control sits and is laid out.
struct TestForm : TForm {
    explicit TestForm(TComponent* owner) : TForm(owner) {
        SetCaption("Probe");
        SetClientWidth(400);
        SetClientHeight(300);
        Top = new TPanel(this);
        Top->SetParent(this);
        Top->SetHeight(50);
        Top->SetAlign(alTop);
        Client = new TPanel(this);
        Client->SetParent(this);
        Client->SetAlign(alClient);
        Edit = new TEdit(this);
        Edit->SetParent(Top);
        Combo = new TComboBox(this);
        Combo->SetParent(Top);
        Memo = new TMemo(this);
        Memo->SetParent(Client);
        Memo->SetAlign(alClient);
    }
    TPanel* Top;
    TPanel* Client;
    TEdit* Edit;
    TComboBox* Combo;
    TMemo* Memo;
};
} // namespace

TEST(Forms, EditChangeFiresOnCodeAndComboChangeOnlyOnUserChoice) {
    TestForm f(nullptr);
    int edits = 0, combos = 0;
    f.Edit->OnChange = [&](TObject*) { ++edits; };
    f.Combo->OnChange = [&](TObject*) { ++combos; };
    f.Edit->SetText("abc");
    EXPECT_EQ(edits, 1);
    f.Combo->Items().Add("File");
    f.Combo->Items().Add("Pinecone");
    EXPECT_EQ(f.Combo->ItemIndex(), -1); // adding items selects nothing
    f.Combo->SetItemIndex(1);
    EXPECT_EQ(combos, 0);
    EXPECT_EQ(f.Combo->Text(), "Pinecone");
    // Only indexes 0 and 1 exist, so 7 clears the selection instead of keeping 1.
    f.Combo->SetItemIndex(7);
    EXPECT_EQ(f.Combo->ItemIndex(), -1);
    f.Combo->SelectByUser(0);
    EXPECT_EQ(combos, 1);
    EXPECT_EQ(f.Combo->ItemIndex(), 0);
}

TEST(Forms, PasswordFieldShowsOneStarPerCharacter) {
    TestForm f(nullptr);
    f.Edit->SetPasswordChar('*');
    // Six bytes but five characters, since C3 A9 is one letter in UTF-8; the mask must count
    // characters.
    f.Edit->SetText("sk-\xC3\xA9t");
    EXPECT_EQ(f.Edit->DisplayText(), "*****");
    EXPECT_EQ(f.Edit->Text(), "sk-\xC3\xA9t");
}

TEST(Forms, AlignLayoutStacksTopAndFillsClient) {
    TestForm f(nullptr);
    f.Show();
    EXPECT_EQ(f.Top->Top(), 0);
    EXPECT_EQ(f.Top->Width(), 400);
    EXPECT_EQ(f.Client->Top(), 50);
    EXPECT_EQ(f.Client->Height(), 250);
    // Hiding the panel gives its 50 pixels back: the client area grows from 250 to 300, and the
    // nested memo follows without another Show.
    f.Top->Hide();
    EXPECT_EQ(f.Client->Top(), 0);
    EXPECT_EQ(f.Memo->Height(), 300);
}

TEST(Forms, MemoLinesSplitAtEveryLineBreak) {
    TestForm f(nullptr);
    f.Memo->Lines().Add("[me] question");
    // CR LF counts as one break and a lone LF as another, so this adds three lines to the first
    // one. Strings counts from 0, which makes "three" index 3.
    f.Memo->Lines().Add("one\r\ntwo\nthree");
    EXPECT_EQ(f.Memo->Lines().Count(), 4);
    EXPECT_EQ(f.Memo->Lines().Strings(3), "three");
    f.Memo->Clear();
    EXPECT_EQ(f.Memo->Lines().Count(), 0);
}

TEST(Forms, PageControlShowsOnePageOrNone) {
    TestForm f(nullptr);
    auto* pc = new TPageControl(&f);
    pc->SetParent(f.Client);
    auto* a = new TTabSheet(&f);
    a->SetCaption("File");
    a->SetPageControl(pc);
    auto* b = new TTabSheet(&f);
    b->SetCaption("Pinecone");
    b->SetPageControl(pc);
    EXPECT_TRUE(pc->TabsShown());
    a->SetTabVisible(false);
    b->SetTabVisible(false);
    EXPECT_FALSE(pc->TabsShown());
    // A page can be activated by index even though its tab is hidden.
    pc->SetActivePageIndex(1);
    EXPECT_TRUE(b->Visible());
    EXPECT_FALSE(a->Visible());
    pc->SetActivePageIndex(-1);
    EXPECT_EQ(pc->ActivePage(), nullptr);
    EXPECT_FALSE(a->Visible() || b->Visible());
}

TEST(Forms, HandlerExceptionsReachTheApplicationHandler) {
    TestForm f(nullptr);
    std::vector<std::string> shown;
    Application->MessageBoxHook = [&](const std::string&, const std::string& text) { shown.push_back(text); };
    auto* button = new TButton(&f);
    button->SetParent(f.Top);
    button->OnClick = [](TObject*) { throw Exception("request failed"); };
    button->Click();
    button->SetEnabled(false);
    button->Click(); // a disabled button does nothing
    // The hook captures a local vector by reference, so it must be cleared before the test
    // returns.
    Application->MessageBoxHook = nullptr;
    // A single entry proves both that the exception was reported and that the disabled click added
    // nothing.
    EXPECT_EQ(shown, std::vector<std::string>{"request failed"});
}

TEST(Forms, OpenDialogAnswersThroughTheTestHook) {
    TOpenDialog d(nullptr);
    d.Filter = "TXT Files|*.txt";
    TOpenDialog::TestAnswer = [](const TOpenDialog& dlg) -> std::optional<std::string> {
        if (dlg.Filter.empty()) return std::nullopt;
        return "/tmp/a.txt";
    };
    EXPECT_TRUE(d.Execute());
    EXPECT_EQ(d.FileName, "/tmp/a.txt");
    d.Filter.clear();
    // Emptied first, so the check below shows that a cancelled dialog leaves no name behind.
    d.FileName.clear();
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(d.FileName, "");
    TOpenDialog::TestAnswer = nullptr;
    // Descriptions and patterns alternate between bars; each pair becomes one entry, with
    // semicolons inside a pattern turned into spaces.
    EXPECT_EQ(FilterToQtFilter("TXT Files|*.txt|All|*.txt;*.md"), "TXT Files (*.txt);;All (*.txt *.md)");
}

TEST(Forms, ScreenshotWritesAPicture) {
    TestForm f(nullptr);
    f.Show();
    wyn::test::TempDir dir;
    std::string png = dir.File("form.png");
    ASSERT_TRUE(f.SaveScreenshot(png));
    // A PNG file starts with one non-text byte followed by these three letters, hence the offset
    // of 1.
    EXPECT_EQ(wyn::test::ReadFileBytes(png).substr(1, 3), "PNG");
}

TEST(Forms, DestroyHandlerRunsWhileControlsExist) {
    std::string seen;
    auto* f = new TestForm(nullptr);
    f->Edit->SetText("kept");
    // Reads a child control during destruction, which works only if the handler runs before the
    // controls are freed.
    f->OnDestroy = [&](TObject*) { seen = f->Edit->Text(); };
    TObject::Free(f);
    EXPECT_EQ(seen, "kept");
}
