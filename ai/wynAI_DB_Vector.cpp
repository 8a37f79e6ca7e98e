/*
 * Passes each public call to the store's virtual step, settling a batch's ids before it opens.
 */
#include "ai/wynAI_DB_Vector.h"

namespace wyn {

TwynAI_Database_Vector::TwynAI_Database_Vector(TComponent* aOwner) : TwynComponent_Base(aOwner) {}

void TwynAI_Database_Vector::BeginAddData() {
    // Working on copies means a handler that throws leaves FId and FIdLabel as they were.
    int64_t idFirst = FId;
    std::string idLabel = FIdLabel;
    DoOnBeginAddData(idFirst, idLabel);
    // Stored before DoBeginAddData, so an override already sees the handler's values.
    FId = idFirst;
    FIdLabel = idLabel;
    DoBeginAddData();
}

void TwynAI_Database_Vector::EndAddData() {
    DoEndAddData();
}

void TwynAI_Database_Vector::AddData(const std::string& aInput, const std::string& aVector) {
    DoAddData(aInput, aVector);
}

std::string TwynAI_Database_Vector::QueryData(const std::string& aVector) {
    return DoQueryData(aVector);
}

void TwynAI_Database_Vector::DoOnBeginAddData(int64_t& aIdFirst, std::string& aIdLabel) {
    if (OnBeginAddData) OnBeginAddData(this, aIdFirst, aIdLabel);
}

} // namespace wyn
