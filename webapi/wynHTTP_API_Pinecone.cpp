/*
 * Builds JSON bodies for index, collection and vector requests to Pinecone and sends them over
 * HTTP. Parameter objects collect values and turn them into text in AsJSON, leaving out most
 * members that were not set. An operation first resolves its URL through ControllerURLFor or
 * IndexURLFor, then passes URL and body to a Build method, which adds the headers, and on to a
 * Send method, which brings logging in line with the options before the inherited HTTP call. If
 * the URL cannot be formed and an OnHTTPAPIException handler is set, the operation returns an
 * empty string without sending anything.
 */
#include "webapi/wynHTTP_API_Pinecone.h"

#include <cstdlib>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynJSON.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Request bodies are built in a document of their own, freed when the body is written.
using TDocument = TOwned<TwynJSON>;

TDocument NewDocument() {
    return TDocument(new TwynJSON(nullptr));
}

// Writes the numbers as JSON array text, with a comma before each element but the first. {3, 17}
// gives "[3,17]" and an empty list gives "[]".
std::string Int64ArrayText(const TwynArrayOfInt64& aValues) {
    std::string text = "[";
    for (size_t i = 0; i < aValues.size(); ++i) {
        if (i) text += ',';
        text += IntToStr(aValues[i]);
    }
    return text + "]";
}

// Texts go in as given, like every other text of the bodies.
std::string TextArrayText(const TStrings& aValues) {
    std::string text = "[";
    for (int i = 0; i < aValues.Count(); ++i) {
        if (i) text += ',';
        text += '"' + aValues.Get(i) + '"';
    }
    return text + "]";
}

// False for a list that was never created as well as for one without lines, so touching a lazy
// accessor such as Filter() without adding a line leaves the body unchanged.
bool HasLines(const std::unique_ptr<TStringList>& aList) {
    return aList && aList->Count() > 0;
}

// An object member holding the list's name=value lines, values as texts.
void AddPairsObject(TwynJSON& aDoc, const std::string& aName, const TStrings& aPairs) {
    // The new object starts empty and is filled through the interface of the object just added,
    // not through aDoc, so the pairs land one level down. A line "year=2020" becomes "year":
    // "2020", a text and not a number.
    IwynJSON child = aDoc.AddObject(aName, "")->JSONObject();
    for (int i = 0; i < aPairs.Count(); ++i)
        child->AddPair(aPairs.Names(i), aPairs.ValueFromIndex(i));
}

// Writes indices and values as two parallel arrays, where position i in one belongs to position i
// in the other. The lengths are not compared here, so the caller has to keep them equal.
void AddSparseObject(TwynJSON& aDoc, const std::string& aName, const TwynHTTPPineconeSparseVector& aSparse) {
    IwynJSON child = aDoc.AddObject(aName, "")->JSONObject();
    child->AddArray("indices", Int64ArrayText(aSparse.Indices()));
    child->AddArray("values", DoublesToVectorText(aSparse.Values()));
}

// The indices alone decide whether a sparse vector is written: values set without indices stay out
// of the body.
bool HasIndices(const TOwned<TwynHTTPPineconeSparseVector>& aSparse) {
    return aSparse && !aSparse->Indices().empty();
}

// Creates the list on first access and returns the same one afterwards. The reference is valid as
// long as the owning request object keeps its list. AsJSON reads the fields directly instead,
// because it is const and a missing list means "not set".
TStringList& Lazy(std::unique_ptr<TStringList>& aList) {
    if (!aList) aList = std::make_unique<TStringList>();
    return *aList;
}

TwynHTTPPineconeSparseVector& Lazy(TOwned<TwynHTTPPineconeSparseVector>& aSparse) {
    if (!aSparse) aSparse.reset(new TwynHTTPPineconeSparseVector());
    return *aSparse;
}

std::string EnvironmentValue(const char* aName) {
    const char* value = std::getenv(aName);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // Unset and empty thus look the same to the callers, which then fall back to the options.
    return value ? std::string(value) : std::string();
}

// A base URL as configured: without a trailing "/", since every path begins with one.
std::string BaseURLAsGiven(std::string aURL) {
    // Removes every trailing slash, not just one: "base//" becomes "base", so that adding "/query"
    // gives "base/query". The parameter is taken by value because it is shortened in place.
    while (!aURL.empty() && aURL.back() == '/')
        aURL.pop_back();
    return aURL;
}

// Throws when aValue cannot be a host name label; aWhat names the offending part in the message.
// ControllerURLFor and IndexURLFor catch this, while direct callers of GetControllerURL and
// GetIndexURL receive it themselves.
void CheckHostPart(const std::string& aWhat, const std::string& aValue) {
    if (!detail::IsDNSLabel(aValue))
        throw Exception(Format("Invalid Pinecone %s \"%s\": a host name part must be 1 to 63 letters, digits "
                               "or hyphens, without a hyphen first or last",
                               {aWhat, aValue}));
}

} // namespace

namespace detail {

bool IsDNSLabel(const std::string& aText) {
    // The empty test has to come first, since front() and back() are undefined on an empty string.
    // 63 characters is the DNS limit for one label.
    if (aText.empty() || aText.size() > 63 || aText.front() == '-' || aText.back() == '-') return false;
    for (char c : aText) {
        // Compares explicit ASCII ranges, so the result does not depend on the locale. Dots fail
        // too, which means a value such as "a.b" cannot add a further level to the host name.
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Options

void TwynHTTPPineconeLog_Options::Assign(const TPersistent* Source) {
    // The cast yields null for a null Source or one of another type; both cases go on to the base
    // class.
    if (auto* src = dynamic_cast<const TwynHTTPPineconeLog_Options*>(Source)) {
        Enabled = src->Enabled;
        FileName = src->FileName;
        return;
    }
    TPersistent::Assign(Source);
}

TwynHTTPPinecone_Options::TwynHTTPPinecone_Options()
    : FLogOptions(std::make_unique<TwynHTTPPineconeLog_Options>()) {}

TwynHTTPPinecone_Options::~TwynHTTPPinecone_Options() = default;

void TwynHTTPPinecone_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTPPinecone_Options*>(Source)) {
        // Copies the contents of the log options rather than the pointer, so each options object
        // keeps sole ownership of its own log settings.
        FLogOptions->Assign(src->FLogOptions.get());
        ApiKey = src->ApiKey;
        Environment = src->Environment;
        ControllerURL = src->ControllerURL;
        IndexURL = src->IndexURL;
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------------
// Request objects

TwynHTTPPineconeVectorQuery::TwynHTTPPineconeVectorQuery() = default;
TwynHTTPPineconeVectorQuery::~TwynHTTPPineconeVectorQuery() = default;

TStringList& TwynHTTPPineconeVectorQuery::Filter() {
    return Lazy(FFilter);
}

TwynHTTPPineconeSparseVector& TwynHTTPPineconeVectorQuery::SparseVector() {
    return Lazy(FSparseVector);
}

// Only topK is written in every case. Flags appear only when true, and texts, lists and vectors
// only when not empty. Vector and id are tested independently, so both go out if both are set.
std::string TwynHTTPPineconeVectorQuery::AsJSON() const {
    TDocument doc = NewDocument();
    if (!FNamespace.empty()) doc->AddPair("namespace", FNamespace);
    doc->AddPair("topK", FTopK);
    if (HasLines(FFilter)) AddPairsObject(*doc, "filter", *FFilter);
    if (FIncludeValues) doc->AddPair("includeValues", true);
    if (FIncludeMetadata) doc->AddPair("includeMetadata", true);
    if (!FVector.empty()) doc->AddArray("vector", DoublesToVectorText(FVector));
    if (HasIndices(FSparseVector)) AddSparseObject(*doc, "sparseVector", *FSparseVector);
    if (!FId.empty()) doc->AddPair("id", FId);
    return doc->Text();
}

TwynHTTPPineconeVectorDelete::TwynHTTPPineconeVectorDelete() = default;
TwynHTTPPineconeVectorDelete::~TwynHTTPPineconeVectorDelete() = default;

TStringList& TwynHTTPPineconeVectorDelete::Filter() {
    return Lazy(FFilter);
}

TStringList& TwynHTTPPineconeVectorDelete::Ids() {
    return Lazy(FIds);
}

// Ids, deleteAll and filter are independent of each other: whichever are set go into the body
// together, and none takes precedence here.
std::string TwynHTTPPineconeVectorDelete::AsJSON() const {
    TDocument doc = NewDocument();
    if (HasLines(FIds)) doc->AddArray("ids", TextArrayText(*FIds));
    if (FDeleteAll) doc->AddPair("deleteAll", true);
    if (!FNamespace.empty()) doc->AddPair("namespace", FNamespace);
    if (HasLines(FFilter)) AddPairsObject(*doc, "filter", *FFilter);
    return doc->Text();
}

TwynHTTPPineconeVectorUpdate::TwynHTTPPineconeVectorUpdate() = default;
TwynHTTPPineconeVectorUpdate::~TwynHTTPPineconeVectorUpdate() = default;

TStringList& TwynHTTPPineconeVectorUpdate::SetMetadata() {
    return Lazy(FSetMetadata);
}

TwynHTTPPineconeSparseVector& TwynHTTPPineconeVectorUpdate::SparseValues() {
    return Lazy(FSparseValues);
}

// Everything is optional, so the body carries just the parts that were set. An empty FValues means
// "not given" and cannot be used to send an empty vector.
std::string TwynHTTPPineconeVectorUpdate::AsJSON() const {
    TDocument doc = NewDocument();
    if (!FId.empty()) doc->AddPair("id", FId);
    if (!FValues.empty()) doc->AddArray("values", DoublesToVectorText(FValues));
    if (HasIndices(FSparseValues)) AddSparseObject(*doc, "sparseValues", *FSparseValues);
    if (HasLines(FSetMetadata)) AddPairsObject(*doc, "setMetadata", *FSetMetadata);
    if (!FNamespace.empty()) doc->AddPair("namespace", FNamespace);
    return doc->Text();
}

TwynHTTPPineconeVectorUpsert::TwynHTTPPineconeVectorUpsert() = default;
TwynHTTPPineconeVectorUpsert::~TwynHTTPPineconeVectorUpsert() = default;

TStringList& TwynHTTPPineconeVectorUpsert::Metadata() {
    return Lazy(FMetadata);
}

TwynHTTPPineconeSparseVector& TwynHTTPPineconeVectorUpsert::SparseValues() {
    return Lazy(FSparseValues);
}

// Unlike in the update body, id and values are written even when empty. The result is one element
// of the "vectors" array that TwynHTTPPineconeVectorUpserts puts together.
std::string TwynHTTPPineconeVectorUpsert::AsJSON() const {
    TDocument doc = NewDocument();
    doc->AddPair("id", FId);
    doc->AddArray("values", DoublesToVectorText(FValues));
    if (HasIndices(FSparseValues)) AddSparseObject(*doc, "sparseValues", *FSparseValues);
    if (HasLines(FMetadata)) AddPairsObject(*doc, "metadata", *FMetadata);
    return doc->Text();
}

// Takes over ownership of the vector. It must not be null, because AsJSON follows each stored
// pointer without a test. The order of adding is the order in the body.
void TwynHTTPPineconeVectorUpserts::AddVector(TOwned<TwynHTTPPineconeVectorUpsert> aValue) {
    FVectors.push_back(std::move(aValue));
}

namespace {
// AsJSON and BodySize both use these two pieces, so a change to their text keeps the computed size
// right. The closing characters are separate literals in AsJSON and have to be matched by hand in
// BodySize.
constexpr const char* UpsertsHead = "{\"vectors\": [";
constexpr const char* UpsertsNamespace = ",\"namespace\": \"";
} // namespace

// Joins the finished element texts directly instead of going through a document, which makes the
// length predictable for BodySize. Without vectors the array is empty and the result is still a
// complete object.
std::string TwynHTTPPineconeVectorUpserts::AsJSON() const {
    std::string text = UpsertsHead;
    for (size_t i = 0; i < FVectors.size(); ++i) {
        if (i) text += ',';
        text += FVectors[i]->AsJSON();
    }
    text += ']';
    if (!FNamespace.empty()) text += UpsertsNamespace + FNamespace + '"';
    return text + '}';
}

// Computes the length AsJSON would produce without building the text; aUpsertBytes is the sum of
// the elements' own AsJSON lengths. Three elements of 300 bytes in total with namespace "ns" give
// 13 + 300 + 2 commas + 2 closing characters = 317, then 15 + 2 + 1 for the namespace, 335 in all.
size_t TwynHTTPPineconeVectorUpserts::BodySize(size_t aUpsertBytes, size_t aCount,
                                               const std::string& aNamespace) {
    // The test for zero keeps the unsigned aCount - 1 from wrapping around. With no elements and
    // no namespace the size is 13 + 0 + 0 + 2 = 15.
    size_t size = std::char_traits<char>::length(UpsertsHead) + aUpsertBytes + (aCount ? aCount - 1 : 0) + 2;
    if (!aNamespace.empty()) size += std::char_traits<char>::length(UpsertsNamespace) + aNamespace.size() + 1;
    return size;
}

TwynHTTPPineconeIndexCreate::TwynHTTPPineconeIndexCreate() = default;
TwynHTTPPineconeIndexCreate::~TwynHTTPPineconeIndexCreate() = default;

TStringList& TwynHTTPPineconeIndexCreate::MetadataConfig() {
    return Lazy(FMetadataConfig);
}

// Name and dimension are always written. For pods and replicas zero stands for "not set", so a
// zero cannot be sent through this object.
std::string TwynHTTPPineconeIndexCreate::AsJSON() const {
    TDocument doc = NewDocument();
    doc->AddPair("name", FName);
    doc->AddPair("dimension", FDimension);
    if (!FMetric.empty()) doc->AddPair("metric", FMetric);
    if (FPods != 0) doc->AddPair("pods", FPods);
    if (FReplicas != 0) doc->AddPair("replicas", FReplicas);
    if (!FPodType.empty()) doc->AddPair("pod_type", FPodType);
    if (HasLines(FMetadataConfig)) AddPairsObject(*doc, "metadata_config", *FMetadataConfig);
    if (!FSourceCollection.empty()) doc->AddPair("source_collection", FSourceCollection);
    return doc->Text();
}

// ---------------------------------------------------------------------------------------------------
// The client

TwynHTTP_API_Pinecone::TwynHTTP_API_Pinecone(TComponent* aOwner)
    : TwynHTTPAPI_client(aOwner), FPineconeOptions(std::make_unique<TwynHTTPPinecone_Options>()) {}

TwynHTTP_API_Pinecone::~TwynHTTP_API_Pinecone() = default;

// The environment variable wins over the ControllerURL option, and the host built from Environment
// comes last. The variable is read on each call, so a change applies to the next request.
// Environment is checked only when it is really used.
std::string TwynHTTP_API_Pinecone::GetControllerURL() {
    std::string url = EnvironmentValue("PINECONE_CONTROLLER_URL");
    if (url.empty()) url = FPineconeOptions->ControllerURL;
    if (!url.empty()) return BaseURLAsGiven(url);
    CheckHostPart("environment", FPineconeOptions->Environment);
    return "https://controller." + FPineconeOptions->Environment + ".pinecone.io";
}

// Follows the same order of precedence as GetControllerURL. With a configured URL, index name and
// project id are neither checked nor used, so requests for different indexes go to the same base.
std::string TwynHTTP_API_Pinecone::GetIndexURL(const std::string& aIndexName, const std::string& aProjectId) {
    std::string url = EnvironmentValue("PINECONE_INDEX_URL");
    if (url.empty()) url = FPineconeOptions->IndexURL;
    if (!url.empty()) return BaseURLAsGiven(url);
    CheckHostPart("index name", aIndexName);
    CheckHostPart("project id", aProjectId);
    CheckHostPart("environment", FPineconeOptions->Environment);
    // Name and project id share one label of the host name.
    CheckHostPart("index host label", aIndexName + "-" + aProjectId);
    return "https://" + aIndexName + "-" + aProjectId + ".svc." + FPineconeOptions->Environment +
           ".pinecone.io";
}

// Returns true with aURL filled in. On failure aURL is left as it was, and the call either returns
// false after the handler ran or throws when there is no handler.
bool TwynHTTP_API_Pinecone::ControllerURLFor(const std::string& aPath, std::string& aURL) {
    try {
        aURL = GetControllerURL() + aPath;
        return true;
    } catch (Exception& e) {
        return ReportURLError(e);
    }
}

bool TwynHTTP_API_Pinecone::IndexURLFor(const std::string& aIndexName, const std::string& aProjectId,
                                        const std::string& aPath, std::string& aURL) {
    try {
        aURL = GetIndexURL(aIndexName, aProjectId) + aPath;
        return true;
    } catch (Exception& e) {
        return ReportURLError(e);
    }
}

// Must be called from within a catch block, because the bare throw passes on the exception being
// handled, with its original type. With a handler set the result is always false, so callers can
// return it directly.
bool TwynHTTP_API_Pinecone::ReportURLError(Exception& e) {
    // The same road as a failed request: the handler hears of it, else the caller.
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, e);
    return false;
}

// Runs before each request, so switching logging in the options takes effect with the next one.
// The file name is set first, to be in place when logging is switched on.
void TwynHTTP_API_Pinecone::SyncLogOptions() {
    const TwynHTTPPineconeLog_Options& log = FPineconeOptions->LogOptions();
    if (log.Enabled != Log()) {
        SetLogFileName(log.FileName);
        SetLog(log.Enabled);
    }
}

std::string TwynHTTP_API_Pinecone::SendGet(const std::string& aURL, const TStrings* aHeaders) {
    SyncLogOptions();
    return Get(aURL, aHeaders);
}

std::string TwynHTTP_API_Pinecone::SendPost(const std::string& aURL, const std::string& aBody,
                                            const TStrings* aHeaders) {
    SyncLogOptions();
    return Post(aURL, aBody, aHeaders, nullptr, true);
}

std::string TwynHTTP_API_Pinecone::SendDelete(const std::string& aURL, const TStrings* aHeaders) {
    SyncLogOptions();
    return Delete(aURL, aHeaders, "");
}

std::string TwynHTTP_API_Pinecone::SendPatch(const std::string& aURL, const std::string& aBody,
                                             const TStrings* aHeaders) {
    SyncLogOptions();
    return Patch(aURL, aBody, aHeaders);
}

// The header list lives on the stack and is passed by pointer, so it exists only until the send
// call returns. The API key is read from the options for each request, and a new key applies at
// once.
std::string TwynHTTP_API_Pinecone::BuildGet(const std::string& aURL) {
    TStringList headers;
    headers.Add("Api-Key: " + FPineconeOptions->ApiKey);
    headers.Add("accept: application/json");
    return SendGet(aURL, &headers);
}

std::string TwynHTTP_API_Pinecone::BuildPostJSON(const std::string& aURL, const std::string& aBody) {
    TStringList headers;
    headers.Add("Api-Key: " + FPineconeOptions->ApiKey);
    headers.Add("accept: application/json");
    headers.Add("content-type: application/json");
    return SendPost(aURL, aBody, &headers);
}

// Asks for a plain text reply, as BuildPatchJSON does, whereas BuildGet and BuildPostJSON ask for
// JSON.
std::string TwynHTTP_API_Pinecone::BuildDelete(const std::string& aURL) {
    TStringList headers;
    headers.Add("Api-Key: " + FPineconeOptions->ApiKey);
    headers.Add("accept: text/plain");
    return SendDelete(aURL, &headers);
}

std::string TwynHTTP_API_Pinecone::BuildPatchJSON(const std::string& aURL, const std::string& aBody) {
    TStringList headers;
    headers.Add("Api-Key: " + FPineconeOptions->ApiKey);
    headers.Add("accept: text/plain");
    headers.Add("content-type: application/json");
    return SendPatch(aURL, aBody, &headers);
}

// --- Controller operations

std::string TwynHTTP_API_Pinecone::IndexesList() {
    std::string url;
    if (!ControllerURLFor("/databases", url)) return {};
    return BuildGet(url);
}

std::string TwynHTTP_API_Pinecone::IndexCreate(const TwynHTTPPineconeIndexCreate& aParams) {
    std::string url;
    // The URL is settled before the body is built, so a configuration error costs no JSON work and
    // sends nothing.
    if (!ControllerURLFor("/databases", url)) return {};
    return BuildPostJSON(url, aParams.AsJSON());
}

std::string TwynHTTP_API_Pinecone::IndexDescribe(const std::string& aName) {
    std::string url;
    // The name is encoded before it joins the path; the base URL in front of it is used without
    // encoding.
    if (!ControllerURLFor("/databases/" + EncodeURLPathComponent(aName), url)) return {};
    return BuildGet(url);
}

std::string TwynHTTP_API_Pinecone::IndexDelete(const std::string& aName) {
    std::string url;
    if (!ControllerURLFor("/databases/" + EncodeURLPathComponent(aName), url)) return {};
    return BuildDelete(url);
}

std::string TwynHTTP_API_Pinecone::IndexConfigure(const std::string& aName, int32_t aReplicas,
                                                  const std::string& aPodType) {
    std::string url;
    if (!ControllerURLFor("/databases/" + EncodeURLPathComponent(aName), url)) return {};
    TDocument doc = NewDocument();
    // Both members are sent whatever their value, unlike in TwynHTTPPineconeIndexCreate where zero
    // or empty leaves them out. Callers have to pass the wanted value for each.
    doc->AddPair("replicas", aReplicas);
    doc->AddPair("pod_type", aPodType);
    return BuildPatchJSON(url, doc->Text());
}

std::string TwynHTTP_API_Pinecone::CollectionsList() {
    std::string url;
    if (!ControllerURLFor("/collections", url)) return {};
    return BuildGet(url);
}

std::string TwynHTTP_API_Pinecone::CollectionCreate(const std::string& aName, const std::string& aSource) {
    std::string url;
    if (!ControllerURLFor("/collections", url)) return {};
    TDocument doc = NewDocument();
    doc->AddPair("name", aName);
    doc->AddPair("source", aSource);
    return BuildPostJSON(url, doc->Text());
}

std::string TwynHTTP_API_Pinecone::CollectionDescribe(const std::string& aName) {
    std::string url;
    if (!ControllerURLFor("/collections/" + EncodeURLPathComponent(aName), url)) return {};
    return BuildGet(url);
}

std::string TwynHTTP_API_Pinecone::CollectionDelete(const std::string& aName) {
    std::string url;
    if (!ControllerURLFor("/collections/" + EncodeURLPathComponent(aName), url)) return {};
    return BuildDelete(url);
}

// --- Index operations

std::string TwynHTTP_API_Pinecone::VectorsDescribeIndexStats(const std::string& aIndexName,
                                                             const std::string& aProjectId,
                                                             const TStrings* aFilter) {
    std::string url;
    if (!IndexURLFor(aIndexName, aProjectId, "/describe_index_stats", url)) return {};
    std::string body;
    // The filter may be null. Null and empty both leave the body an empty string rather than an
    // object without members.
    if (aFilter && aFilter->Count() > 0) {
        TDocument doc = NewDocument();
        AddPairsObject(*doc, "filter", *aFilter);
        body = doc->Text();
    }
    return BuildPostJSON(url, body);
}

std::string TwynHTTP_API_Pinecone::VectorsQuery(const std::string& aIndexName, const std::string& aProjectId,
                                                const TwynHTTPPineconeVectorQuery& aParams) {
    std::string url;
    if (!IndexURLFor(aIndexName, aProjectId, "/query", url)) return {};
    return BuildPostJSON(url, aParams.AsJSON());
}

std::string TwynHTTP_API_Pinecone::VectorsDelete(const std::string& aIndexName, const std::string& aProjectId,
                                                 const TwynHTTPPineconeVectorDelete& aParams) {
    std::string url;
    if (!IndexURLFor(aIndexName, aProjectId, "/vectors/delete", url)) return {};
    // Deleting vectors is a POST with the selection in the body, not an HTTP DELETE as for indexes
    // and collections. VectorsUpdate likewise posts instead of patching.
    return BuildPostJSON(url, aParams.AsJSON());
}

std::string TwynHTTP_API_Pinecone::VectorsUpdate(const std::string& aIndexName, const std::string& aProjectId,
                                                 const TwynHTTPPineconeVectorUpdate& aParams) {
    std::string url;
    if (!IndexURLFor(aIndexName, aProjectId, "/vectors/update", url)) return {};
    return BuildPostJSON(url, aParams.AsJSON());
}

std::string TwynHTTP_API_Pinecone::VectorsUpsert(const std::string& aIndexName, const std::string& aProjectId,
                                                 const TwynHTTPPineconeVectorUpserts& aParams) {
    std::string url;
    if (!IndexURLFor(aIndexName, aProjectId, "/vectors/upsert", url)) return {};
    return BuildPostJSON(url, aParams.AsJSON());
}

std::string TwynHTTP_API_Pinecone::VectorsFetch(const std::string& aIndexName, const std::string& aProjectId,
                                                const TStrings* aIds, const std::string& aNamespace) {
    std::string query;
    // Puts "?" before the first parameter and "&" before later ones. Ids "a" and "b" with
    // namespace "ns" give "?ids=a&ids=b&namespace=ns".
    auto add = [&query](const std::string& aParam) {
        query += query.empty() ? '?' : '&';
        query += aParam;
    };
    // The pointer is tested in the loop condition, so a null aIds simply adds no ids.
    for (int i = 0; aIds && i < aIds->Count(); ++i)
        add("ids=" + EncodeURLPathComponent(aIds->Get(i)));
    if (!aNamespace.empty()) add("namespace=" + EncodeURLPathComponent(aNamespace));
    std::string url;
    // The query is part of the path argument, since IndexURLFor just appends that text to the
    // base. It stays empty when neither ids nor a namespace are given.
    if (!IndexURLFor(aIndexName, aProjectId, "/vectors/fetch" + query, url)) return {};
    return BuildGet(url);
}

} // namespace wyn
