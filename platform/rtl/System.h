// The root of the object model: TObject, raw bytes, and the Free protocol that lets a class run
// virtual teardown before its destructor (C++ destructors cannot dispatch virtually).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wyn {

using TBytes = std::vector<uint8_t>;

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;

    // The class's own name without namespaces ("TwynJSON"); derived from the dynamic type.
    virtual std::string ClassName() const;

    // Runs before destruction when an object is released through Free; may not be skipped by
    // classes that stop threads or timers here.
    virtual void BeforeDestruction() {}

    // Releases the object: BeforeDestruction, then delete. A class may defer the release (the
    // reference-counted JSON component does while interfaces are held).
    virtual void Destroy();

    // Free(nullptr) does nothing.
    static void Free(TObject* obj) {
        if (obj) obj->Destroy();
    }
};

// The class name of a C++ type as ClassName would give it.
std::string DemangledClassName(const std::type_info& type);

// unique_ptr that releases through TObject::Free.
struct FreeDeleter {
    void operator()(TObject* obj) const { TObject::Free(obj); }
};
template <class T> using TOwned = std::unique_ptr<T, FreeDeleter>;

// Sets the variable to null first, then frees what it held.
template <class T> void FreeAndNil(T*& obj) {
    T* tmp = obj;
    obj = nullptr;
    TObject::Free(tmp);
}

} // namespace wyn
