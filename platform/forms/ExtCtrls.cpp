/*
 * Builds panels, tabbed pages and progress bars on the basic controls. A sheet and its page
 * control point at each other: SetPageControl adds or removes the sheet in the page list, and
 * whichever is destroyed first clears the link. Changes to the pages, their captions, their tab
 * visibility or the active index end in UpdateTabs, which rebuilds the header row from the page
 * list. A click on a header goes the other way, from bar position to page index, and then raises
 * OnChange.
 */
#include "platform/forms/ExtCtrls.h"

#include <QFrame>
#include <QProgressBar>
#include <QTabBar>
#include <algorithm>

namespace wyn {

TPanel::TPanel(TComponent* AOwner) : TWinControl(AOwner) {
    auto* w = new TAlignWidget(this);
    SetWidget(w);
    FWidth = 185;
    FHeight = 41;
}

// ---------------------------------------------------------------------------------------------------

TTabSheet::TTabSheet(TComponent* AOwner) : TWinControl(AOwner) {
    SetWidget(new TAlignWidget(this));
}

TTabSheet::~TTabSheet() {
    // This must happen before the base destructors run, because the page control still reads the
    // caption and widget of every page in its list.
    if (FPageControl) FPageControl->RemovePage(this);
}

void TTabSheet::SetPageControl(TPageControl* pc) {
    if (FPageControl == pc) return;
    if (FPageControl) FPageControl->RemovePage(this);
    FPageControl = pc;
    if (pc) pc->AddPage(this);
}

int TTabSheet::PageIndex() const {
    if (!FPageControl) return -1;
    auto& v = FPageControl->FPages;
    return int(std::find(v.begin(), v.end(), this) - v.begin());
}

void TTabSheet::SetTabVisible(bool v) {
    FTabVisible = v;
    if (FPageControl) FPageControl->UpdateTabs();
}

void TTabSheet::CaptionChanged() {
    if (FPageControl) FPageControl->UpdateTabs();
}

TPageControl::TPageControl(TComponent* AOwner) : TWinControl(AOwner) {
    auto* w = new TAlignWidget(this);
    SetWidget(w);
    auto* bar = new QTabBar(w);
    bar->setVisible(false);
    FTabBar = bar;
    // With pages A, B (tab hidden) and C, a click on header 1 selects page 2: the && counts only
    // visible tabs. A click beside the headers arrives as -1 and matches nothing, since the count
    // starts at 0.
    QObject::connect(bar, &QTabBar::tabBarClicked, [this](int visibleIndex) {
        // Map the clicked header back to its page (hidden headers are left out of the bar).
        int n = -1;
        for (size_t i = 0; i < FPages.size(); ++i)
            if (FPages[i]->FTabVisible && ++n == visibleIndex) {
                SetActivePageIndex(int(i));
                if (OnChange) SafeCall([&] { OnChange(this); });
                return;
            }
    });
}

TPageControl::~TPageControl() {
    // The sheets are not deleted here; clearing their pointer keeps their destructors from calling
    // RemovePage on a dead object.
    for (TTabSheet* p : FPages)
        p->FPageControl = nullptr;
    FPages.clear();
}

void TPageControl::AddPage(TTabSheet* p) {
    FPages.push_back(p);
    p->SetParent(this);
    p->SetAlign(alClient);
    // A new page starts hidden; the next line activates it only if it is the sole page and none is
    // active.
    p->SetVisible(int(FPages.size()) - 1 == FActive);
    if (FActive < 0 && FPages.size() == 1) SetActivePageIndex(0);
    UpdateTabs();
}

void TPageControl::RemovePage(TTabSheet* p) {
    auto it = std::find(FPages.begin(), FPages.end(), p);
    if (it == FPages.end()) return;
    int idx = int(it - FPages.begin());
    FPages.erase(it);
    // Removing the active page leaves no page active rather than picking a neighbour. Removing an
    // earlier one shifts the index: active 2 becomes 1 when page 0 goes, so the same page stays
    // active.
    if (FActive == idx)
        FActive = -1;
    else if (FActive > idx)
        --FActive;
    UpdateTabs();
}

bool TPageControl::TabsShown() const {
    return std::any_of(FPages.begin(), FPages.end(), [](TTabSheet* p) { return p->FTabVisible; });
}

// Selecting a page from code does not raise OnChange; the click handler does that itself.
void TPageControl::SetActivePageIndex(int i) {
    if (i < 0 || i >= int(FPages.size())) i = -1;
    FActive = i;
    for (size_t k = 0; k < FPages.size(); ++k)
        FPages[k]->SetVisible(int(k) == i);
    UpdateTabs();
}

void TPageControl::UpdateTabs() {
    auto* bar = static_cast<QTabBar*>(FTabBar.data());
    if (!bar) return;
    // Removing and adding tabs changes the bar's current index, and listeners must not take that
    // for a page change.
    QSignalBlocker block(bar);
    while (bar->count() > 0)
        bar->removeTab(0);
    int current = -1;
    for (size_t i = 0; i < FPages.size(); ++i) {
        if (!FPages[i]->FTabVisible) continue;
        int at = bar->addTab(ToQString(FPages[i]->Caption()));
        // The bar counts only visible tabs, so its index can be lower than FActive: with page 1
        // hidden, active page 2 is tab 1.
        if (int(i) == FActive) current = at;
    }
    bool shown = bar->count() > 0;
    bar->setVisible(shown);
    if (shown) {
        bar->setCurrentIndex(current);
        bar->setGeometry(0, 0, ClientWidth(), bar->sizeHint().height());
    }
    // Pages sit below the header row when it is shown.
    int top = shown ? bar->sizeHint().height() : 0;
    for (TTabSheet* p : FPages)
        if (p->Widget()) p->Widget()->setGeometry(0, top, ClientWidth(), std::max(0, ClientHeight() - top));
}

// ---------------------------------------------------------------------------------------------------

TProgressBar::TProgressBar(TComponent* AOwner) : TControl(AOwner) {
    SetWidget(new QProgressBar());
    FHeight = 17;
    Apply();
}

void TProgressBar::SetMin(int v) {
    FMin = v;
    Apply();
}

void TProgressBar::SetMax(int v) {
    FMax = v;
    Apply();
}

void TProgressBar::SetPosition(int v) {
    // std::clamp needs its upper bound to be no lower than its lower one, which max ensures while
    // FMax is below FMin: with 10 and 5, the position becomes 10.
    FPosition = std::clamp(v, FMin, std::max(FMin, FMax));
    Apply();
}

void TProgressBar::Apply() {
    if (auto* b = static_cast<QProgressBar*>(FWidget.data())) {
        b->setRange(FMin, std::max(FMin, FMax));
        b->setValue(FPosition);
    }
}

} // namespace wyn
