// The client of the Pinecone vector database's REST API: index and collection management on the
// controller service of an environment, and vector operations (upsert, query, fetch, update, delete,
// index statistics) on the service of one index. Every operation is one blocking HTTPS request through
// the REST client base, with the API key in the "Api-Key" header, and returns the response body as text;
// reading it is the caller's business. Failures are the REST base's: reported to OnHTTPAPIException
// (the operation then returns empty text) or raised, HTTP status errors with the body after ". ".
//
// Host names. The controller is "https://controller.<environment>.pinecone.io", an index
// "https://<index name>-<project id>.svc.<environment>.pinecone.io". Each of the three parts must be a
// DNS label (1 to 63 letters, digits or hyphens, no hyphen first or last), else the operation fails with
// an Exception naming the part, so a crafted setting cannot send the key to another host. The options'
// ControllerURL and IndexURL replace the built names when set, and the environment variables
// PINECONE_CONTROLLER_URL and PINECONE_INDEX_URL replace both (each a full base URL used as given,
// e.g. "https://127.0.0.1:8443"). Names and ids placed in a path or query are percent-encoded as one
// segment (EncodeURLPathComponent), so they cannot change the request's path.
//
// The request objects build their bodies with the JSON document model; texts go in as given (callers
// escape them for a JSON string), and a text value beginning with "{" or "[" goes out as embedded JSON.
// All objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/System.h"
#include "webapi/wynHTTP_API.h"
#include "webapi/wynVectorText.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Options

class TwynHTTPPineconeLog_Options : public TPersistent {
public:
    // Log each request and response to FileName (credential headers masked by the log).
    bool Enabled = false;
    std::string FileName;

    // Copies both from another log options object; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;
};

class TwynHTTPPinecone_Options : public TPersistent {
public:
    TwynHTTPPinecone_Options();
    ~TwynHTTPPinecone_Options() override;

    // Sent as "Api-Key: <key>" with every request.
    std::string ApiKey;
    // The service region; a DNS label.
    std::string Environment = "us-west4-gcp-free";
    // Base URL of the controller service; empty: built from Environment.
    std::string ControllerURL;
    // Base URL of every index service; empty: built from index name, project id and Environment.
    std::string IndexURL;

    TwynHTTPPineconeLog_Options& LogOptions() { return *FLogOptions; }
    const TwynHTTPPineconeLog_Options& LogOptions() const { return *FLogOptions; }
    void SetLogOptions(const TwynHTTPPineconeLog_Options& Value) { FLogOptions->Assign(&Value); }

    // Copies LogOptions, ApiKey, Environment and the two base URLs from another Pinecone options
    // object; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;

private:
    std::unique_ptr<TwynHTTPPineconeLog_Options> FLogOptions;
};

// ---------------------------------------------------------------------------------------------------
// Request objects. Lists and the sparse vector are made on first use of their property.

class TwynHTTPPineconeSparseVector : public TObject {
public:
    TwynArrayOfInt64& Indices() { return FIndices; }
    const TwynArrayOfInt64& Indices() const { return FIndices; }
    void SetIndices(const TwynArrayOfInt64& Value) { FIndices = Value; }
    TwynArrayOfDouble& Values() { return FValues; }
    const TwynArrayOfDouble& Values() const { return FValues; }
    void SetValues(const TwynArrayOfDouble& Value) { FValues = Value; }

private:
    TwynArrayOfInt64 FIndices;
    TwynArrayOfDouble FValues;
};

// Members in order: "namespace" (not empty), "topK" (always), "filter" (an object of the name=value
// lines, values as texts), "includeValues" and "includeMetadata" (true, when set), "vector" (numbers),
// "sparseVector" (when it has indices), "id" (not empty).
class TwynHTTPPineconeVectorQuery : public TObject {
public:
    TwynHTTPPineconeVectorQuery();
    ~TwynHTTPPineconeVectorQuery() override;

    TStringList& Filter();
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    bool IncludeMetadata() const { return FIncludeMetadata; }
    void SetIncludeMetadata(bool Value) { FIncludeMetadata = Value; }
    bool IncludeValues() const { return FIncludeValues; }
    void SetIncludeValues(bool Value) { FIncludeValues = Value; }
    const std::string& Namespace() const { return FNamespace; }
    void SetNamespace(const std::string& Value) { FNamespace = Value; }
    TwynHTTPPineconeSparseVector& SparseVector();
    int64_t TopK() const { return FTopK; }
    void SetTopK(int64_t Value) { FTopK = Value; }
    TwynArrayOfDouble& Vector() { return FVector; }
    const TwynArrayOfDouble& Vector() const { return FVector; }
    void SetVector(const TwynArrayOfDouble& Value) { FVector = Value; }

    std::string AsJSON() const;

private:
    std::unique_ptr<TStringList> FFilter;
    std::string FId;
    bool FIncludeMetadata = false;
    bool FIncludeValues = false;
    std::string FNamespace;
    TOwned<TwynHTTPPineconeSparseVector> FSparseVector;
    int64_t FTopK = 1;
    TwynArrayOfDouble FVector;
};

// Members in order: "ids" (texts, when any), "deleteAll" (true, when set), "namespace", "filter".
class TwynHTTPPineconeVectorDelete : public TObject {
public:
    TwynHTTPPineconeVectorDelete();
    ~TwynHTTPPineconeVectorDelete() override;

    bool DeleteAll() const { return FDeleteAll; }
    void SetDeleteAll(bool Value) { FDeleteAll = Value; }
    TStringList& Filter();
    TStringList& Ids();
    const std::string& Namespace() const { return FNamespace; }
    void SetNamespace(const std::string& Value) { FNamespace = Value; }

    std::string AsJSON() const;

private:
    bool FDeleteAll = false;
    std::unique_ptr<TStringList> FFilter;
    std::unique_ptr<TStringList> FIds;
    std::string FNamespace;
};

// Members in order: "id", "values", "sparseValues" (when it has indices), "setMetadata" (an object of
// the name=value lines), "namespace"; each only when not empty.
class TwynHTTPPineconeVectorUpdate : public TObject {
public:
    TwynHTTPPineconeVectorUpdate();
    ~TwynHTTPPineconeVectorUpdate() override;

    TStringList& SetMetadata();
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& Namespace() const { return FNamespace; }
    void SetNamespace(const std::string& Value) { FNamespace = Value; }
    TwynHTTPPineconeSparseVector& SparseValues();
    TwynArrayOfDouble& Values() { return FValues; }
    const TwynArrayOfDouble& Values() const { return FValues; }
    void SetValues(const TwynArrayOfDouble& Value) { FValues = Value; }

    std::string AsJSON() const;

private:
    std::unique_ptr<TStringList> FSetMetadata;
    std::string FId;
    std::string FNamespace;
    TOwned<TwynHTTPPineconeSparseVector> FSparseValues;
    TwynArrayOfDouble FValues;
};

// Members in order: "id" and "values" (both always; "[]" when there are no values), "sparseValues"
// (when it has indices), "metadata" (an object of the name=value lines, when any).
class TwynHTTPPineconeVectorUpsert : public TObject {
public:
    TwynHTTPPineconeVectorUpsert();
    ~TwynHTTPPineconeVectorUpsert() override;

    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    TStringList& Metadata();
    TwynHTTPPineconeSparseVector& SparseValues();
    TwynArrayOfDouble& Values() { return FValues; }
    const TwynArrayOfDouble& Values() const { return FValues; }
    void SetValues(const TwynArrayOfDouble& Value) { FValues = Value; }

    std::string AsJSON() const;

private:
    std::string FId;
    std::unique_ptr<TStringList> FMetadata;
    TOwned<TwynHTTPPineconeSparseVector> FSparseValues;
    TwynArrayOfDouble FValues;
};

using TwynArrayOfVectorUpsert = std::vector<TOwned<TwynHTTPPineconeVectorUpsert>>;

// The upsert body, assembled as text: {"vectors": [<upsert>,<upsert>...]} or, with a namespace,
// {"vectors": [...],"namespace": "<namespace>"}.
class TwynHTTPPineconeVectorUpserts : public TObject {
public:
    const std::string& Namespace() const { return FNamespace; }
    void SetNamespace(const std::string& Value) { FNamespace = Value; }
    TwynArrayOfVectorUpsert& Vectors() { return FVectors; }
    const TwynArrayOfVectorUpsert& Vectors() const { return FVectors; }
    // Appends aValue; the list owns it from now on.
    void AddVector(TOwned<TwynHTTPPineconeVectorUpsert> aValue);
    // Frees every upsert object and empties the list.
    void Clear() { FVectors.clear(); }

    std::string AsJSON() const;
    // The size in bytes of AsJSON for upsert bodies of the given total size and count (the frame
    // around them), without building the text.
    static size_t BodySize(size_t aUpsertBytes, size_t aCount, const std::string& aNamespace);

private:
    std::string FNamespace;
    TwynArrayOfVectorUpsert FVectors;
};

// Members in order: "name", "dimension" (always), "metric", "pods", "replicas", "pod_type",
// "metadata_config" (an object of the name=value lines), "source_collection"; each only when not empty
// or not 0.
class TwynHTTPPineconeIndexCreate : public TObject {
public:
    TwynHTTPPineconeIndexCreate();
    ~TwynHTTPPineconeIndexCreate() override;

    int32_t Dimension() const { return FDimension; }
    void SetDimension(int32_t Value) { FDimension = Value; }
    TStringList& MetadataConfig();
    const std::string& Metric() const { return FMetric; }
    void SetMetric(const std::string& Value) { FMetric = Value; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    int32_t Pods() const { return FPods; }
    void SetPods(int32_t Value) { FPods = Value; }
    const std::string& PodType() const { return FPodType; }
    void SetPodType(const std::string& Value) { FPodType = Value; }
    int32_t Replicas() const { return FReplicas; }
    void SetReplicas(int32_t Value) { FReplicas = Value; }
    const std::string& SourceCollection() const { return FSourceCollection; }
    void SetSourceCollection(const std::string& Value) { FSourceCollection = Value; }

    std::string AsJSON() const;

private:
    int32_t FDimension = 0;
    std::unique_ptr<TStringList> FMetadataConfig;
    std::string FMetric;
    std::string FName;
    int32_t FPods = 0;
    std::string FPodType;
    int32_t FReplicas = 0;
    std::string FSourceCollection;
};

// ---------------------------------------------------------------------------------------------------
// The client

class TwynHTTP_API_Pinecone : public TwynHTTPAPI_client {
public:
    explicit TwynHTTP_API_Pinecone(TComponent* aOwner);
    ~TwynHTTP_API_Pinecone() override;

    TwynHTTPPinecone_Options& PineconeOptions() { return *FPineconeOptions; }
    void SetPineconeOptions(const TwynHTTPPinecone_Options& Value) { FPineconeOptions->Assign(&Value); }

    // The base URLs (see the top of this file); raise Exception when a host name part is no DNS label.
    std::string GetControllerURL();
    std::string GetIndexURL(const std::string& aIndexName, const std::string& aProjectId);

    // Controller operations.
    std::string IndexesList();
    std::string IndexCreate(const TwynHTTPPineconeIndexCreate& aParams);
    std::string IndexDescribe(const std::string& aName);
    std::string IndexDelete(const std::string& aName);
    // Sends "replicas" and "pod_type", both always.
    std::string IndexConfigure(const std::string& aName, int32_t aReplicas, const std::string& aPodType);
    std::string CollectionsList();
    std::string CollectionCreate(const std::string& aName, const std::string& aSource);
    std::string CollectionDescribe(const std::string& aName);
    std::string CollectionDelete(const std::string& aName);

    // Index operations.
    // Posts {"filter": {...}} for a non-empty name=value list, else an empty body.
    std::string VectorsDescribeIndexStats(const std::string& aIndexName, const std::string& aProjectId,
                                          const TStrings* aFilter);
    std::string VectorsQuery(const std::string& aIndexName, const std::string& aProjectId,
                             const TwynHTTPPineconeVectorQuery& aParams);
    std::string VectorsDelete(const std::string& aIndexName, const std::string& aProjectId,
                              const TwynHTTPPineconeVectorDelete& aParams);
    std::string VectorsUpdate(const std::string& aIndexName, const std::string& aProjectId,
                              const TwynHTTPPineconeVectorUpdate& aParams);
    std::string VectorsUpsert(const std::string& aIndexName, const std::string& aProjectId,
                              const TwynHTTPPineconeVectorUpserts& aParams);
    // GET "/vectors/fetch?ids=a&ids=b&namespace=n": one "ids" per line of aIds, in order, then the
    // namespace when not empty; no query when there is neither.
    std::string VectorsFetch(const std::string& aIndexName, const std::string& aProjectId,
                             const TStrings* aIds, const std::string& aNamespace);

protected:
    // The REST base's calls, after SyncLogOptions. Every POST goes out as HTTP/1.1.
    virtual std::string SendGet(const std::string& aURL, const TStrings* aHeaders);
    virtual std::string SendPost(const std::string& aURL, const std::string& aBody, const TStrings* aHeaders);
    virtual std::string SendDelete(const std::string& aURL, const TStrings* aHeaders);
    virtual std::string SendPatch(const std::string& aURL, const std::string& aBody,
                                  const TStrings* aHeaders);
    // Each builds its header list ("Api-Key", "accept", and "content-type" for bodies) and sends.
    virtual std::string BuildGet(const std::string& aURL);
    virtual std::string BuildPostJSON(const std::string& aURL, const std::string& aBody);
    virtual std::string BuildDelete(const std::string& aURL);
    virtual std::string BuildPatchJSON(const std::string& aURL, const std::string& aBody);

    // Takes over the log options when their Enabled differs from the REST base's Log.
    void SyncLogOptions();

private:
    // The base URL + aPath; a bad host name part is reported like a failed call (false) or raised.
    bool ControllerURLFor(const std::string& aPath, std::string& aURL);
    bool IndexURLFor(const std::string& aIndexName, const std::string& aProjectId, const std::string& aPath,
                     std::string& aURL);
    bool ReportURLError(Exception& e);

    std::unique_ptr<TwynHTTPPinecone_Options> FPineconeOptions;
};

namespace detail {
// A DNS label: 1 to 63 letters, digits or hyphens, no hyphen first or last.
bool IsDNSLabel(const std::string& aText);
} // namespace detail

} // namespace wyn
