// Uploads: with HTTPUploadFiles.StreamType pstFileStream a multipart/form-data body is written to a
// temporary file in SaveDirectory as it arrives, and once it has come whole its parts are extracted
// into that folder by the multipart decoder, whose events are raised as the server's.
//
// The temporary file is created new (O_EXCL, mode 0600) under a name made from the clock, numbered
// when the name is taken: two requests never share one, whichever thread comes first. Its body is held
// to HTTPUploadFiles.MaxSize rather than to the inner server's cap of bodies kept in memory; a file
// that cannot be created or written, or a body that cannot be decoded, is answered 400 or 500 and
// leaves nothing behind (the decoder removes the files it wrote, the temporary file goes here).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "server/wynHTTP_MultipartFormData.h"
#include "server/wynWebSocket_Server.h"

namespace wyn {

namespace {

// Names tried after the clock's own before the upload is refused.
constexpr int kMaxUploadNameNumber = 9999;

// The body of one upload, in its temporary file. Writes beyond the cap, or after a failed write, are
// dropped and remembered, so that a transport writing into it is never cut short by an exception.
class TwynUploadFileStream : public THandleStream, public IIdHTTPPostStreamCap {
public:
    TwynUploadFileStream(int aHandle, std::string aFileName, int64_t aMaxSize)
        : THandleStream(aHandle), FFileName(std::move(aFileName)), FMaxSize(aMaxSize) {}
    ~TwynUploadFileStream() override {
        if (FHandle >= 0) ::close(FHandle);
        if (!FKeep) DeleteFile();
    }

    using THandleStream::Write;
    int64_t Write(const void* Buffer, int64_t Count) override {
        if (FFailed || FOverflow) return Count;
        if (Count > FMaxSize - FWritten) {
            FOverflow = true;
            return Count;
        }
        int64_t done = 0;
        while (done < Count) {
            int64_t n = THandleStream::Write(static_cast<const uint8_t*>(Buffer) + done, Count - done);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                FFailed = true;
                return Count;
            }
            done += n;
        }
        FWritten += Count;
        return Count;
    }
    int64_t MaxBodySize() const override { return FMaxSize; }

    const std::string& FileName() const { return FFileName; }
    // The file could not be created, or a write failed.
    bool Failed() const { return FFailed || FHandle < 0; }
    bool Overflow() const { return FOverflow; }
    // The file stays when the stream goes (a received body without RemoveBoundaries).
    void Keep() { FKeep = true; }
    void DeleteFile() {
        if (!FDeleted && FHandle >= 0) ::unlink(FFileName.c_str());
        FDeleted = true;
    }
    // The body came whole and was extracted (or kept): the completion step has nothing left to do.
    bool Received = false;
    // The status its request is to be answered with when it could not be kept or decoded.
    int Refusal = 0;
    // The Content-Type of its request (HTTP/2: its parts are extracted once the request has passed).
    std::string ContentType;

private:
    std::string FFileName;
    int64_t FMaxSize;
    int64_t FWritten = 0;
    bool FFailed = false;
    bool FOverflow = false;
    bool FKeep = false;
    bool FDeleted = false;
};

std::string JoinDirectory(const std::string& aDirectory) {
    if (aDirectory.empty() || aDirectory.back() == '/') return aDirectory;
    return aDirectory + "/";
}

// A new temporary file; a stream in the failed state when none could be created.
TwynUploadFileStream* NewUploadFile(const std::string& aDirectory, int64_t aMaxSize) {
    const std::string base = JoinDirectory(aDirectory) + FormatDateTime("yyyymmddhhnnsszzz", Now());
    for (int number = 0; number <= kMaxUploadNameNumber; ++number) {
        const std::string name = base + (number ? "_" + std::to_string(number) : std::string()) + ".wyn_ps";
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return new TwynUploadFileStream(fd, name, aMaxSize);
        if (errno != EEXIST) break;
    }
    return new TwynUploadFileStream(-1, std::string(), aMaxSize);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The decoder's events as the server's

void TwynWSServer_Indy_Base::DoUploadBeforeSaveFile(std::string& aFileName, std::string& aFilePath) {
    if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(this, aFileName, aFilePath);
}

void TwynWSServer_Indy_Base::DoUploadAfterSaveFile(const std::string& aFileName,
                                                   const std::string& aFilePath) {
    if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(this, aFileName, aFilePath);
}

void TwynWSServer_Indy_Base::DoUploadReadInput(const std::string& aName, const std::string& aValue) {
    if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(this, aName, aValue);
}

// ---------------------------------------------------------------------------------------------------
// HTTP/1.x

void TwynWSHTTPServer::BindUploads(TwynWSHTTPCustomServer& aServer) {
    aServer.OnCreatePostStream = [this](TIdContext* c, TIdHeaderList* h, TStream*& s) {
        DoCreatePostStream(c, h, s);
    };
    aServer.OnPostStreamReceived = [this](TIdContext* c, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs,
                                          bool& go) { DoPostStreamReceived(c, rq, rs, go); };
    aServer.OnDoneWithPostStream = [this](TIdContext* c, TIdHTTPRequestInfo* rq, bool& canFree) {
        DoDoneWithPostStream(c, rq, canFree);
    };
}

namespace {

// Whether a body with these headers goes to an upload file.
bool WantsUploadFile(const TwynHTTPUploadFilesServer& aOptions, const std::string& aContentLength,
                     const std::string& aContentType) {
    if (aOptions.StreamType != pstFileStream) return false;
    if (aOptions.MinSize > 0 && StrToInt64Def(Trim(aContentLength), 0) < aOptions.MinSize) return false;
    return ContainsText(aContentType, "multipart/form-data");
}

} // namespace

void TwynWSHTTPServer::DoCreatePostStream(TIdContext*, TIdHeaderList* AHeaders, TStream*& VPostStream) {
    const TwynHTTPUploadFilesServer& o = HTTPUploadFiles();
    if (!AHeaders ||
        !WantsUploadFile(o, AHeaders->Values("Content-Length"), AHeaders->Values("Content-Type")))
        return;
    VPostStream = NewUploadFile(o.SaveDirectory, o.MaxSize);
}

bool TwynWSHTTPServer::ExtractUploadFile(TStream* aStream, const std::string& aContentType, int& aStatus) {
    auto* upload = dynamic_cast<TwynUploadFileStream*>(aStream);
    if (!upload || upload->Received) return true;
    aStatus = 0;
    if (upload->Overflow()) {
        aStatus = 413;
    } else if (upload->Failed()) {
        aStatus = 500;
    } else if (!HTTPUploadFiles().RemoveBoundaries) {
        upload->Keep();
    } else {
        TwynHTTPMultipartFormDataDecoder decoder;
        decoder.SetMaxFileParts(HTTPUploadFiles().MaxFileParts);
        decoder.OnBeforeSaveFile = [this](TObject*, std::string& aName, std::string& aPath) {
            DoUploadBeforeSaveFile(aName, aPath);
        };
        decoder.OnAfterSaveFile = [this](TObject*, const std::string& aName, const std::string& aPath) {
            DoUploadAfterSaveFile(aName, aPath);
        };
        decoder.OnReadInput = [this](TObject*, const std::string& aName, const std::string& aValue) {
            DoUploadReadInput(aName, aValue);
        };
        try {
            decoder.ExtractFiles(upload, GetMultipartBoundary(aContentType), HTTPUploadFiles().SaveDirectory);
        } catch (const EwynMultipartFormData& e) {
            aStatus = detail::MultipartErrorStatusCode(e.Reason);
        } catch (const std::exception& e) {
            // An event that raised: the decoder has removed what it wrote.
            DoNotifyException(e.what(), nullptr);
            aStatus = 500;
        }
        upload->DeleteFile();
    }
    if (aStatus != 0) {
        upload->DeleteFile();
        return false;
    }
    upload->Received = true;
    upload->SetPosition(0);
    return true;
}

void TwynWSHTTPServer::DoPostStreamReceived(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                            TIdHTTPResponseInfo* AResponseInfo, bool& VContinue) {
    int status = 0;
    if (ExtractUploadFile(ARequestInfo->PostStream(), ARequestInfo->ContentType, status)) return;
    VContinue = false;
    // The refusal goes into the inner server's response, as the head's refusals do.
    TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
    TwynConnectionAnswerWire wire(conn.get());
    TwynConnectionAnswer answer(conn.get(), arInnerServer, wire, AResponseInfo);
    answer->Refuse(TwynRefusal::Status(status));
}

void TwynWSHTTPServer::DoDoneWithPostStream(TIdContext*, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree) {
    auto* upload = dynamic_cast<TwynUploadFileStream*>(ARequestInfo->PostStream());
    if (!upload) return;
    // A body that was not received whole, or whose parts are extracted, leaves no file; one kept
    // without RemoveBoundaries stays in SaveDirectory as it came.
    delete upload;
    VCanFree = false;
}

void TwynWSHTTPServer::ReleasePostStream(TIdHTTPRequestInfo* ARequestInfo) {
    if (!ARequestInfo || !ARequestInfo->PostStream()) return;
    bool canFree = true;
    DoDoneWithPostStream(nullptr, ARequestInfo, canFree);
    if (canFree)
        ARequestInfo->SetPostStream(nullptr, false);
    else
        ARequestInfo->ReleasePostStream();
}

// ---------------------------------------------------------------------------------------------------
// HTTP/2

// The HTTP/2 layer writes DATA into the stream as it comes and does not free it: the connection keeps
// it until its request has been raised (a stream reset before its end goes with the connection). The
// stream holds itself to MaxSize; a body beyond it, or one that cannot be written or decoded, leaves
// nothing behind and the stream reports the status to answer (UploadRefusal).

void TwynWSHTTPServer::DoHTTP2CreatePostStream(TObject* Sender, const TStrings& aHeaders, TStream*& aStream) {
    auto* conn = dynamic_cast<TwynWSConnectionServer*>(Sender);
    const TwynHTTPUploadFilesServer& o = HTTPUploadFiles();
    if (!conn || !WantsUploadFile(o, aHeaders.Values("content-length"), aHeaders.Values("content-type")))
        return;
    std::unique_ptr<TwynUploadFileStream> upload(NewUploadFile(o.SaveDirectory, o.MaxSize));
    upload->ContentType = aHeaders.Values("content-type");
    aStream = upload.get();
    conn->HTTP2PostStreams.push_back(std::move(upload));
}

void TwynWSHTTPServer::DoHTTP2DonePostStream(TObject*, const TStrings&, TStream*) {
    // The body has come whole: its parts are extracted by the request, once it has passed the login.
}

int TwynWSHTTPServer::UploadRefusal(TStream* aPostStream) {
    auto* upload = dynamic_cast<TwynUploadFileStream*>(aPostStream);
    if (!upload || upload->Refusal) return upload ? upload->Refusal : 0;
    int status = 0;
    if (!ExtractUploadFile(upload, upload->ContentType, status)) upload->Refusal = status;
    return upload->Refusal;
}

} // namespace wyn
