/*
 * Checks the state shared by the TCP connection and component bases: the lazily made id, the seven
 * locks, the freed mark, the kept exception and the event delivery mode. Two small subclasses make
 * the bases usable and expose their locks. Lock tests probe from a second thread, because the
 * locks are recursive and their holder would get in again. The delivery mode is also read from a
 * shared library loaded at run time.
 */
#include "foundation/wynTCP_Classes.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wyn;

namespace {

// The transport readers are the subclasses' business; a test connection answers fixed values and
// reports what Freed() read while it was being destroyed.
class TestConnection : public TwynTCPConnection {
public:
    // The flag has to outlive the connection, because the destructor writes through the pointer.
    // Null turns the report off.
    explicit TestConnection(bool* aFreedSeenInDestructor = nullptr) : FFreedSeen(aFreedSeenInDestructor) {}
    ~TestConnection() override {
        // Runs before the base destructors, so true here means the mark was set before destruction
        // began.
        if (FFreedSeen) *FFreedSeen = Freed();
    }
    // A negative index picks the separate lock FCS, others index FCSArray unchecked. DoEnterCS and
    // DoLeaveCS do not share this reading: they skip a negative index.
    TwynCriticalSection* Lock(int aIndex) { return aIndex < 0 ? FCS.get() : FCSArray[size_t(aIndex)].get(); }

protected:
    bool GetActive() override { return true; }
    std::string GetIP() override { return "127.0.0.1"; }
    std::string GetLocalIP() override { return "127.0.0.1"; }
    int32_t GetLocalPort() override { return 1; }
    int32_t GetPort() override { return 2; }
    TwsIPVersion GetIPVersion() override { return ipV4; }

private:
    bool* FFreedSeen;
};

class TestComponent : public TwynTCPComponent_Base {
public:
    TestComponent() : TwynTCPComponent_Base(nullptr) {}
    TwynCriticalSection* Lock(int aIndex) { return aIndex < 0 ? FCS.get() : FCSArray[size_t(aIndex)].get(); }
};

// An empty string passes, so the length has to be checked separately.
bool IsUpperHex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Whether another thread could take the lock right now.
bool FreeForOthers(TwynCriticalSection* aLock) {
    bool taken = false;
    // Taken and released on the same new thread; the result is read only after the join, so taken
    // needs no lock of its own.
    std::thread t([&] {
        taken = aLock->TryAcquire();
        if (taken) aLock->Release();
    });
    t.join();
    return taken;
}

TEST(SocketConnection, GuidIsMadeOnceAndDiffersBetweenConnections) {
    TestConnection a, b;
    std::string first = a.Guid();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_TRUE(IsUpperHex(first)) << first;
    EXPECT_EQ(a.Guid(), first);
    EXPECT_NE(b.Guid(), first);
}

TEST(SocketConnection, ThreadsReadingTheGuidFirstAgreeOnOneId) {
    TestConnection c;
    // Eight slots made in advance, one for each thread, so the writes need no lock. If two threads
    // had each made an id, the set below would hold more than one.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&c, &seen, i] { seen[i] = c.Guid(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

TEST(SocketConnection, StartsEmptyAndCarriesSevenLocks) {
    TestConnection c;
    EXPECT_EQ(c.RecBytes(), 0);
    EXPECT_EQ(c.SendBytes(), 0);
    EXPECT_EQ(c.Data(), nullptr);
    EXPECT_FALSE(c.Freed());
    EXPECT_FALSE(c.RawException());

    // Each lock is its own and recursive; an index outside 0..5 is skipped, not a crash.
    for (int i = -1; i < wynIndexedLockCount; ++i) {
        ASSERT_NE(c.Lock(i), nullptr);
        if (i < 0) {
            c.DoEnterCS();
            c.DoEnterCS();
        } else {
            // Entered twice, so that after one leave the lock must still be refused to others.
            // Only the second leave frees it.
            c.DoEnterCS(i);
            c.DoEnterCS(i);
        }
        EXPECT_FALSE(FreeForOthers(c.Lock(i))) << i;
        for (int j = 0; j < wynIndexedLockCount; ++j) {
            if (j != i) {
                EXPECT_TRUE(FreeForOthers(c.Lock(j))) << i << " " << j;
            }
        }
        if (i < 0) {
            c.DoLeaveCS();
            EXPECT_FALSE(FreeForOthers(c.Lock(i)));
            c.DoLeaveCS();
        } else {
            c.DoLeaveCS(i);
            EXPECT_FALSE(FreeForOthers(c.Lock(i)));
            c.DoLeaveCS(i);
        }
        EXPECT_TRUE(FreeForOthers(c.Lock(i))) << i;
    }
    // 6 is one past the last index. Neither call may touch a lock or throw.
    c.DoEnterCS(6);
    c.DoLeaveCS(-1);
}

TEST(SocketConnection, FreeMarksTheConnectionBeforeItIsDestroyed) {
    bool seenByFree = false, seenByComponent = false;
    // Held through the base type, so the mark and the virtual destructor are reached as in general
    // code.
    TwynSocketConnection_Base* c = new TestConnection(&seenByFree);
    TObject::Free(c);
    EXPECT_TRUE(seenByFree);

    TestComponent component;
    component.FreeConnection(new TestConnection(&seenByComponent));
    EXPECT_TRUE(seenByComponent);

    // Null does nothing on either road.
    TObject::Free(nullptr);
    component.FreeConnection(nullptr);
    TwynSocketConnection_Base* none = nullptr;
    FreeAndNil(none);
}

TEST(SocketConnection, KeepsItsOwnCopyOfTheLastException) {
    TestConnection c;
    {
        try {
            throw EConvertError("bad value");
        } catch (...) {
            c.SetRawException(std::current_exception());
        }
    } // the handler and its exception object are gone; the connection's copy is not
    ASSERT_TRUE(c.RawException());
    try {
        // Rethrowing is how the copy can be examined: class name and message must both have
        // survived the first handler.
        std::rethrow_exception(c.RawException());
    } catch (const Exception& e) {
        EXPECT_EQ(e.ClassName(), "EConvertError");
        EXPECT_EQ(e.Message(), "bad value");
    }
}

TEST(TCPConnection, BinaryMessageStreamIsMadeOnFirstReadAndKept) {
    TestConnection c;
    TMemoryStream* first = c.MsgBinaryReceived();
    ASSERT_NE(first, nullptr);
    // The same pointer again shows that the stream is kept rather than made anew on each read.
    EXPECT_EQ(c.MsgBinaryReceived(), first);
    EXPECT_EQ(c.TCPEndOfFrameScanBuffer(), eofScanNone);

    c.AddTCPEndOfFrame(0x0D);
    c.AddTCPEndOfFrame(0x0A);
    EXPECT_EQ(c.TCPEndOfFrame(), (TBytes{0x0D, 0x0A}));
    c.ClearTCPEndOfFrame();
    EXPECT_TRUE(c.TCPEndOfFrame().empty());
}

TEST(SocketComponent, HasSevenLocksAndStoresTheDeliveryMode) {
    TestComponent c;
    EXPECT_TRUE(c.DoAssignedCS());
    for (int i = 0; i < wynIndexedLockCount; ++i)
        EXPECT_TRUE(c.DoAssignedCS(i)) << i;
    // The count itself is the first index past the end.
    EXPECT_FALSE(c.DoAssignedCS(wynIndexedLockCount));
    EXPECT_FALSE(c.DoAssignedCS(-1));

    c.DoEnterCS(2);
    EXPECT_FALSE(FreeForOthers(c.Lock(2)));
    EXPECT_TRUE(FreeForOthers(c.Lock(-1)));
    c.DoLeaveCS(2);
    EXPECT_TRUE(FreeForOthers(c.Lock(2)));

    c.SetNotifyEvents(neSynchronous);
    EXPECT_EQ(c.NotifyEvents(), neSynchronous);
}

TEST(SocketComponent, DeliversEventsQueuedInAProgramAndDirectlyInASharedLibrary) {
    TestComponent inProgram;
    EXPECT_EQ(inProgram.NotifyEvents(), neAsynchronous);

    // Kept loaded: unloading a library with the runtime's thread state in it is not worth the risk.
    void* module = dlopen(WYN_FOUNDATION_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto notifyEvents = reinterpret_cast<int (*)()>(dlsym(module, "wynTestModuleNotifyEvents"));
    // Checked before the call, as dlsym gives null for a name it cannot find.
    ASSERT_NE(notifyEvents, nullptr);
    EXPECT_EQ(notifyEvents(), int(neNoSync));
}

TEST(SocketComponent, AProcessWideChoiceDecidesTheModeOfComponentsMadeAfterIt) {
    // The choice is read when a component is constructed. Clearing it leaves the mode of chosen
    // alone, lets detected fall back to detection, and keeps the setting from reaching later tests
    // in the process.
    SetDefaultNotifyEvents(neSynchronous);
    TestComponent chosen;
    ClearDefaultNotifyEvents();
    TestComponent detected;
    EXPECT_EQ(chosen.NotifyEvents(), neSynchronous);
    EXPECT_EQ(detected.NotifyEvents(), neAsynchronous);
}

} // namespace
