// Panels, page controls with their pages, and progress bars.
#pragma once

#include <vector>

#include "platform/forms/Controls.h"

namespace wyn {

class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* AOwner);
};

class TPageControl;

class TTabSheet : public TWinControl {
public:
    explicit TTabSheet(TComponent* AOwner);
    ~TTabSheet() override;
    TPageControl* PageControl() const { return FPageControl; }
    void SetPageControl(TPageControl* pc);
    int PageIndex() const;
    bool TabVisible() const { return FTabVisible; }
    void SetTabVisible(bool v);

protected:
    void CaptionChanged() override;

private:
    friend class TPageControl;
    TPageControl* FPageControl = nullptr;
    bool FTabVisible = true;
};

// Shows one page at a time under an optional row of tab headers (shown while any page's TabVisible).
class TPageControl : public TWinControl {
public:
    explicit TPageControl(TComponent* AOwner);
    ~TPageControl() override;
    int PageCount() const { return int(FPages.size()); }
    TTabSheet* Pages(int i) const { return FPages.at(size_t(i)); }
    int ActivePageIndex() const { return FActive; }
    // -1 (or an index beyond the pages) shows no page.
    void SetActivePageIndex(int i);
    TTabSheet* ActivePage() const { return FActive >= 0 ? FPages[size_t(FActive)] : nullptr; }
    bool TabsShown() const;
    TNotifyEvent OnChange;

private:
    friend class TTabSheet;
    void AddPage(TTabSheet* p);
    void RemovePage(TTabSheet* p);
    void UpdateTabs();
    std::vector<TTabSheet*> FPages;
    int FActive = -1;
    QPointer<QWidget> FTabBar;
};

class TProgressBar : public TControl {
public:
    explicit TProgressBar(TComponent* AOwner);
    int Min() const { return FMin; }
    int Max() const { return FMax; }
    int Position() const { return FPosition; }
    void SetMin(int v);
    void SetMax(int v);
    void SetPosition(int v);

private:
    void Apply();
    int FMin = 0, FMax = 100, FPosition = 0;
};

} // namespace wyn
