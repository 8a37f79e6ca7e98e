// Named groups of connections: members by Guid, broadcasts to a group or to every group a mask matches.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/wynWebSocket_Classes_Queues.h"
#include "websocket/wynWebSocket_Classes.h"
#include "websocket/wynWebSocket_SendQueue.h"

namespace wyn {

class TwynWSServerGroupItem;

using TwynWSServerGroupClientAddedEvent = std::function<void(
    TObject* Sender, const TwynWSServerGroupItem* aGroup, const TwynWSConnection* aConnection)>;
using TwynWSServerGroupClientRemovedEvent = TwynWSServerGroupClientAddedEvent;

// One member: a reference to its connection, identified by the connection's Guid.
class TwynWSServerGroupClientItem : public TwynQueueItemBase {
public:
    const TwynWSConnectionPtr& Connection() const { return FConnection; }
    // Also makes the connection's Guid the item's ID.
    void SetConnection(const TwynWSConnectionPtr& Value);

private:
    TwynWSConnectionPtr FConnection;
};

// The members of one group (owned items).
class TwynWSServerGroups_Clients : public TwynQueue {
public:
    TwynWSServerGroups_Clients() { SetOwnObjects(true); }
    // True when the connection was not a member yet.
    bool Add(TwynWSConnection* aConnection);
    // True when it was one.
    bool Remove(TwynWSConnection* aConnection);
    virtual TwynWSServerGroupClientItem* GetClientByIndex(int Index);
    // The members' connections, under the lock, in order.
    std::vector<TwynWSConnectionPtr> Snapshot();
};

class TwynWSServerGroupItem : public TwynQueueItemBase {
public:
    ~TwynWSServerGroupItem() override;
    // Created on first use.
    TwynWSServerGroups_Clients& Clients();
    bool Add(TwynWSConnection* aConnection);
    bool Remove(TwynWSConnection* aConnection);
    // The text to every member that is still open, each written outside the member list's lock; a
    // member that fails is skipped.
    void BroadCast(const std::string& aMessage) { DoBroadCast(aMessage); }
    virtual void DoBroadCast(const std::string& aMessage);
    TwynWSServerGroupClientAddedEvent OnClientAdded;
    TwynWSSendPump* SendPump = nullptr; // the server's: each member gets the text through it
    TwynWSServerGroupClientRemovedEvent OnClientRemoved;

private:
    std::once_flag FClientsOnce;
    std::unique_ptr<TwynWSServerGroups_Clients> FClients;
};

// The groups by name (owned; kept until the list goes). Names are compared exactly, masks without
// regard to case ("*" and "?").
class TwynWSServerGroups : public TwynQueue {
public:
    TwynWSServerGroups() { SetOwnObjects(true); }
    // Adds to the named group (made when missing); true when the connection was not a member yet.
    bool Add(const std::string& aGroupName, TwynWSConnection* aConnection);
    // Removes the connection from every group.
    void Remove(TwynWSConnection* aConnection);
    void BroadCast(const std::string& aGroupMask, const std::string& aMessage);
    TwynWSServerGroupItem* GetGroupByName(const std::string& aGroupName);
    virtual TwynWSServerGroupItem* GetGroupByIndex(int Index);
    virtual void DoClientAdded(const TwynWSServerGroupItem* aGroup, const TwynWSConnection* aConnection);
    virtual void DoClientRemoved(const TwynWSServerGroupItem* aGroup, const TwynWSConnection* aConnection);
    bool Initialized() const { return FInitialized.load(); }
    TwynWSServerGroupClientAddedEvent OnClientAdded;
    TwynWSSendPump* SendPump = nullptr; // handed to each group made
    TwynWSServerGroupClientRemovedEvent OnClientRemoved;

private:
    std::vector<TwynWSServerGroupItem*> Groups();
    std::atomic<bool> FInitialized{false};
};

} // namespace wyn
