/*
 * Binds a connection to the handler that does its I/O, and lets a client open and close that
 * handler. FIOHandler is the handler in use, FSocket is the same object when it is a socket
 * handler, and FManagedIOHandler is set only while the connection owns it, so the three must
 * change together. Client settings live in the client's own fields and are copied into the handler
 * on assignment and again at connect. Connect then opens the handler and raises the connected
 * events; Disconnect closes it and raises the disconnected ones.
 */
#include "platform/net/IdTCPConnection.h"

#include "platform/net/IdExceptions.h"
#include "platform/net/IdIntercept.h"

namespace wyn {

// --- TIdTCPConnection ----------------------------------------------------------------------------

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner) : TIdComponent(AOwner) {}

TIdTCPConnection::~TIdTCPConnection() {
    // The status route points at this object; an assigned handler outlives it.
    if (FIOHandler && FIOHandler != FManagedIOHandler.get()) FIOHandler->OnStatus = nullptr;
    // Closes the owned handler while this object's members still exist; the member's own
    // destruction frees it afterwards. No OnDisconnected is raised from here.
    try {
        if (FManagedIOHandler) FManagedIOHandler->Close();
    } catch (...) {
        // Nothing may leave a destructor; the socket is closed by the binding in any case.
    }
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
    if (AValue == FIOHandler) return;
    TIdIOHandler* old = FIOHandler;
    if (old) {
        old->OnStatus = nullptr;
        // Detaches the intercept only if it is still the one this connection handed over; one set
        // directly on the handler stays.
        if (FIntercept && old->Intercept() == FIntercept) old->SetIntercept(nullptr);
        if (old != FManagedIOHandler.get()) RemoveFreeNotification(old);
    }
    FIOHandler = AValue;
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(AValue);
    // Frees the previously owned handler only after FIOHandler has moved on, so no field points at
    // it while it is destroyed. CreateIOHandler fills FManagedIOHandler first, so its new handler
    // passes this test and survives.
    if (FManagedIOHandler && FManagedIOHandler.get() != AValue) FManagedIOHandler.reset();
    if (AValue) {
        // An owned handler needs no free notification, since its lifetime is controlled here.
        if (AValue != FManagedIOHandler.get()) FreeNotification(AValue);
        AValue->OnStatus = [this](TObject*, TIdStatus AStatus, const std::string& AText) {
            DoStatus(AStatus, AText);
        };
        if (FIntercept) AValue->SetIntercept(FIntercept);
    }
}

void TIdTCPConnection::SetManagedIOHandler(bool AValue) {
    // Past this test a true value means nothing is owned yet, so the reset below deletes no other
    // handler.
    if (AValue == ManagedIOHandler()) return;
    if (AValue) {
        if (!FIOHandler) return;
        RemoveFreeNotification(FIOHandler);
        FManagedIOHandler.reset(FIOHandler);
    } else {
        // Gives up ownership without deleting; the connection keeps using the handler and from now
        // on must be told when it is freed.
        FManagedIOHandler.release();
        if (FIOHandler) FreeNotification(FIOHandler);
    }
}

void TIdTCPConnection::CreateIOHandler() {
    FManagedIOHandler.reset(new TIdIOHandlerStack(nullptr));
    SetIOHandler(FManagedIOHandler.get());
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    // No RemoveFreeNotification for the old one: it may still watch this connection through the same
    // entries (its Connection).
    FIntercept = AValue;
    if (AValue) FreeNotification(AValue);
    if (FIOHandler) FIOHandler->SetIntercept(AValue);
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) {
        if (AComponent == FIOHandler) {
            FIOHandler = nullptr;
            FSocket = nullptr;
        }
        // A replaced intercept can still notify this connection, so the field is cleared only for
        // the current one.
        if (AComponent == FIntercept) FIntercept = nullptr;
    }
    TIdComponent::Notification(AComponent, Operation);
}

bool TIdTCPConnection::Connected() {
    return FIOHandler ? FIOHandler->Connected() : false;
}

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
    if (ANotifyPeer && FIOHandler && FIOHandler->Opened()) {
        bool connected = false;
        try {
            connected = Connected();
        } catch (const EIdException&) {
            // A broken connection has no peer left to tell; hanging up goes on.
        }
        try {
            // If the farewell fails, the handler is closed and the error passed on, so the events
            // below are skipped.
            if (connected) DisconnectNotifyPeer();
        } catch (...) {
            if (FIOHandler && FIOHandler->Opened()) FIOHandler->Close();
            throw;
        }
    }
    // Opened is asked again because Connected or the farewell may have closed the handler
    // meanwhile.
    if (FIOHandler && FIOHandler->Opened()) {
        DoStatus(hsDisconnecting);
        FIOHandler->Close();
        DoOnDisconnected();
        DoStatus(hsDisconnected);
    }
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
    if (FIOHandler)
        FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected);
    else if (ARaiseExceptionIfDisconnected)
        throw EIdNotConnected("Not Connected");
}

void TIdTCPConnection::DoOnConnected() {
    if (OnConnected) OnConnected(this);
}

void TIdTCPConnection::DoOnDisconnected() {
    if (OnDisconnected) OnDisconnected(this);
}

// --- TIdTCPClientCustom --------------------------------------------------------------------------

TIdTCPClientCustom::TIdTCPClientCustom(TComponent* AOwner) : TIdTCPConnection(AOwner) {}

void TIdTCPClientCustom::SetConnectTimeout(int AValue) {
    FConnectTimeout = AValue;
    if (FIOHandler) FIOHandler->SetConnectTimeout(AValue);
}

void TIdTCPClientCustom::SetReadTimeout(int AValue) {
    FReadTimeout = AValue;
    if (FIOHandler) FIOHandler->SetReadTimeout(AValue);
}

// Without a socket handler the value just waits in the field until CopySettingsTo passes it on.
void TIdTCPClientCustom::SetLingerState(int32_t AValue) {
    FLingerState = AValue;
    if (FSocket) FSocket->SetLingerState(AValue);
}

void TIdTCPClientCustom::CopySettingsTo(TIdIOHandlerSocket* AHandler) {
    AHandler->SetBoundIP(FBoundIP);
    AHandler->SetBoundPort(FBoundPort);
    AHandler->SetBoundPortMin(FBoundPortMin);
    AHandler->SetBoundPortMax(FBoundPortMax);
    AHandler->SetIPVersion(FIPVersion);
    AHandler->SetReuseSocket(FReuseSocket);
    AHandler->SetUseNagle(FUseNagle);
    AHandler->SetLingerState(FLingerState);
    // The wrappers make the client the sender instead of the handler. An event unassigned here
    // leaves the handler's own untouched.
    if (OnBeforeBind) AHandler->OnBeforeBind = [this](TObject*) { OnBeforeBind(this); };
    if (OnAfterBind) AHandler->OnAfterBind = [this](TObject*) { OnAfterBind(this); };
    if (OnSocketAllocated) AHandler->OnSocketAllocated = [this](TObject*) { OnSocketAllocated(this); };
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* AValue) {
    // The base call comes first because it sets FIOHandler and FSocket, which the copying below
    // relies on; after a null assignment both are null and nothing is copied.
    TIdTCPConnection::SetIOHandler(AValue);
    if (FIOHandler) {
        FIOHandler->SetConnectTimeout(FConnectTimeout);
        FIOHandler->SetReadTimeout(FReadTimeout);
    }
    if (FSocket) CopySettingsTo(FSocket);
}

void TIdTCPClientCustom::Connect(const std::string& AHost, TIdPort APort) {
    // Host and port are stored before any check, so they stay changed even when Connect raises
    // EIdAlreadyConnected.
    FHost = AHost;
    FPort = APort;
    Connect();
}

void TIdTCPClientCustom::Connect() {
    // Only an open handler counts: bytes left in the buffer of a closed one do not block a new
    // connection (Open empties the buffer).
    bool connected = false;
    try {
        connected = FIOHandler && FIOHandler->Opened() && Connected();
    } catch (const EIdSocketError&) {
        // A broken old connection is no reason not to make a new one.
    }
    if (connected) throw EIdAlreadyConnected("Already connected.");
    if (FHost.empty()) throw EIdHostRequired("A host is required.");
    if (FPort == 0) throw EIdPortRequired("A port is required.");
    if (!FIOHandler) CreateIOHandler();
    FIOHandler->SetHost(FHost);
    FIOHandler->SetPort(FPort);
    FIOHandler->SetConnectTimeout(FConnectTimeout);
    FIOHandler->SetReadTimeout(FReadTimeout);
    // Setters such as SetBoundIP and SetIPVersion only store their value, so this copy is what
    // brings later changes to an already assigned handler.
    if (FSocket) CopySettingsTo(FSocket);
    try {
        FIOHandler->Open();
        if (FIOHandler->Intercept()) FIOHandler->Intercept()->Connect(this);
        DoStatus(hsConnected);
        DoOnConnected();
    } catch (...) {
        // Also reached when the intercept or an OnConnected handler throws, so a connection that
        // did open is closed again. The pointer is tested because such code may have removed the
        // handler.
        if (FIOHandler) FIOHandler->Close();
        throw;
    }
}

} // namespace wyn
