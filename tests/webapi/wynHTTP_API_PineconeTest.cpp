// The Pinecone REST client: request bodies byte for byte, host names (built and checked, or overridden),
// and every operation against the fake service as it arrives there (method, path, query, headers, body).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/net/IdHTTP.h"
#include "platform/rtl/StringList.h"
#include "support/FakeServiceSuite.h"
#include "support/JsonValue.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"
#include "webapi/wynHTTP_API_Pinecone.h"

using namespace wyn;
using wyn::test::FakeRequest;
using wyn::test::FakeServices;
using wyn::test::JsonValue;
using wyn::test::ScopedEnv;

namespace wyn::test {
bool PathExists(const std::string& p) {
    return std::filesystem::exists(p);
}
} // namespace wyn::test

namespace {

struct BodyCase {
    const char* Name;
    std::function<std::string()> Build;
    // Compared byte for byte, so member order, number format and spaces all count. The upsert list
    // writes a space after the colon of "vectors" and "namespace"; the other requests write none.
    const char* Expected;
};

std::vector<BodyCase> BodyCases() {
    return {
        {"query with only a vector",
         [] {
             // A new query already has topK 1 and writes it without being asked, while the id, the
             // namespace, the filter and the sparse vector left unset are not written. The whole
             // number 3 goes out without a decimal point.
             TwynHTTPPineconeVectorQuery q;
             q.SetVector({0.5, -0.25, 3});
             return q.AsJSON();
         },
         R"({"topK":1,"vector":[0.5,-0.25,3]})"},
        {"query with every member",
         [] {
             TwynHTTPPineconeVectorQuery q;
             // The id is set first but written last: AsJSON has its own member order, and the
             // order of the setter calls leaves no trace in the body.
             q.SetId("v1");
             q.SetNamespace("ns");
             q.SetTopK(5);
             // A filter entry is a line of the form name=value. The plain word drama becomes a
             // JSON string, whereas a value that is itself a JSON object, as in the next line,
             // goes in unquoted; quoted, it would be mere text and no longer a condition.
             q.Filter().Add("genre=drama");
             q.Filter().Add(R"(year={"$gte":2019})");
             q.SetIncludeMetadata(true);
             q.SetIncludeValues(true);
             // Very small and very large numbers take the exponent form: 0.0000032 comes out as
             // 3.2E-6 and 1E15 stays 1E15, both valid JSON numbers.
             q.SetVector({0.0000032, 1E15});
             q.SparseVector().SetIndices({1, 7});
             q.SparseVector().SetValues({0.5, 0.25});
             return q.AsJSON();
         },
         R"({"namespace":"ns","topK":5,"filter":{"genre":"drama","year":{"$gte":2019}},"includeValues":true,)"
         R"("includeMetadata":true,"vector":[3.2E-6,1E15],"sparseVector":{"indices":[1,7],"values":[0.5,0.25]},)"
         R"("id":"v1"})"},
        {"query: sparse values without indices are left out",
         [] {
             TwynHTTPPineconeVectorQuery q;
             // The value has no index to belong to, so the whole sparseVector member is dropped
             // instead of being sent with an empty index list. What is left is the default topK.
             q.SparseVector().SetValues({1});
             return q.AsJSON();
         },
         R"({"topK":1})"},
        {"delete with every member",
         [] {
             TwynHTTPPineconeVectorDelete d;
             d.Ids().Add("a");
             d.Ids().Add("b");
             d.SetDeleteAll(true);
             d.SetNamespace("ns");
             d.Filter().Add("k=v");
             return d.AsJSON();
         },
         R"({"ids":["a","b"],"deleteAll":true,"namespace":"ns","filter":{"k":"v"}})"},
        {"empty delete",
         [] {
             // Nothing in a delete is written by default, unlike the query's topK: deleteAll stays
             // out of the body until it is set.
             TwynHTTPPineconeVectorDelete d;
             return d.AsJSON();
         },
         "{}"},
        {"update with every member",
         [] {
             TwynHTTPPineconeVectorUpdate u;
             u.SetId("7");
             u.SetValues({1.5});
             u.SparseValues().SetIndices({3});
             u.SparseValues().SetValues({0.125});
             // Despite its name this call sets nothing by itself: it hands out the list of
             // name=value lines that AsJSON writes as the setMetadata member.
             u.SetMetadata().Add("colour=blue");
             u.SetNamespace("ns");
             return u.AsJSON();
         },
         R"({"id":"7","values":[1.5],"sparseValues":{"indices":[3],"values":[0.125]},)"
         R"("setMetadata":{"colour":"blue"},"namespace":"ns"})"},
        {"upsert without values",
         [] {
             TwynHTTPPineconeVectorUpsert u;
             // The values member is written even when no value was set, as an empty array, where a
             // query without a vector leaves its member out altogether.
             u.SetId("0");
             return u.AsJSON();
         },
         R"({"id":"0","values":[]})"},
        {"upsert with sparse values and metadata",
         [] {
             TwynHTTPPineconeVectorUpsert u;
             u.SetId("doc-1");
             // 0.1 and 0.2 have no exact binary form. The expected text holds the short digits, so
             // a writer that printed 17 significant digits, 0.10000000000000001 for the first,
             // would fail here.
             u.SetValues({0.1, 0.2});
             u.SparseValues().SetIndices({9});
             u.SparseValues().SetValues({2});
             u.Metadata().Add("source=a.txt");
             return u.AsJSON();
         },
         R"({"id":"doc-1","values":[0.1,0.2],"sparseValues":{"indices":[9],"values":[2]},)"
         R"("metadata":{"source":"a.txt"}})"},
        {"two upserts without namespace",
         [] {
             TwynHTTPPineconeVectorUpserts list;
             for (const char* id : {"a", "b"}) {
                 TOwned<TwynHTTPPineconeVectorUpsert> u(new TwynHTTPPineconeVectorUpsert());
                 u->SetId(id);
                 u->SetValues({id[0] == 'a' ? 1.0 : 2.0});
                 list.AddVector(std::move(u));
             }
             return list.AsJSON();
         },
         R"({"vectors": [{"id":"a","values":[1]},{"id":"b","values":[2]}]})"},
        {"upserts with namespace",
         [] {
             TwynHTTPPineconeVectorUpserts list;
             TOwned<TwynHTTPPineconeVectorUpsert> u(new TwynHTTPPineconeVectorUpsert());
             u->SetId("x");
             list.AddVector(std::move(u));
             list.SetNamespace("books");
             return list.AsJSON();
         },
         R"({"vectors": [{"id":"x","values":[]}],"namespace": "books"})"},
        {"no upserts",
         [] {
             TwynHTTPPineconeVectorUpserts list;
             return list.AsJSON();
         },
         R"({"vectors": []})"},
        {"index create, name and dimension only",
         [] {
             TwynHTTPPineconeIndexCreate c;
             // Metric, pods, replicas and pod type left unset do not appear as empty texts or
             // zeros. IndexConfigure differs: it sends replicas 0 and an empty pod type as given.
             c.SetName("docs");
             c.SetDimension(1536);
             return c.AsJSON();
         },
         R"({"name":"docs","dimension":1536})"},
        {"index create with every member",
         [] {
             TwynHTTPPineconeIndexCreate c;
             c.SetName("docs");
             c.SetDimension(8);
             c.SetMetric("cosine");
             c.SetPods(2);
             c.SetReplicas(3);
             c.SetPodType("p1.x1");
             c.MetadataConfig().Add(R"(indexed=["genre"])");
             c.SetSourceCollection("old");
             return c.AsJSON();
         },
         R"({"name":"docs","dimension":8,"metric":"cosine","pods":2,"replicas":3,"pod_type":"p1.x1",)"
         R"("metadata_config":{"indexed":["genre"]},"source_collection":"old"})"},
    };
}

} // namespace

// The comparison pins the bytes and the parse checks the expectation itself: a body equal to a
// malformed Expected would pass the first check and fail the second. Both are EXPECT checks, so
// one bad case does not hide those after it.
TEST(PineconeRequests, BodiesAreWrittenMemberByMemberAndParseAsJSON) {
    for (const BodyCase& c : BodyCases()) {
        SCOPED_TRACE(c.Name);
        const std::string body = c.Build();
        EXPECT_EQ(body, c.Expected);
        EXPECT_NO_THROW(JsonValue::Parse(body));
    }
}

// BodySize has to foretell the length from the sum of the vectors' own sizes, their count and the
// namespace. The frame {"vectors": []} takes 15 bytes, each vector after the first adds a comma,
// and ,"namespace": "books" adds 21. Three upserts in books thus come to 15 + 2 + 21 = 38 bytes
// plus the vectors.
TEST(PineconeRequests, BodySizeMatchesTheWrittenUpsertList) {
    for (const std::string ns : {"", "books"}) {
        for (size_t n : {0u, 1u, 3u}) {
            TwynHTTPPineconeVectorUpserts list;
            list.SetNamespace(ns);
            size_t bytes = 0;
            for (size_t i = 0; i < n; ++i) {
                TOwned<TwynHTTPPineconeVectorUpsert> u(new TwynHTTPPineconeVectorUpsert());
                u->SetId("id" + std::to_string(i));
                // The first values run 0, 0.25, 0.5 and are written with different lengths, so the
                // total cannot be had by multiplying one vector's size.
                u->SetValues({0.25 * double(i), -1.0});
                // Measured before the move below, after which u no longer owns the vector.
                bytes += u->AsJSON().size();
                list.AddVector(std::move(u));
            }
            EXPECT_EQ(TwynHTTPPineconeVectorUpserts::BodySize(bytes, n, ns), list.AsJSON().size())
                << n << " upserts, namespace '" << ns << "'";
        }
    }
}

TEST(PineconeOptions, AssignCopiesEverySettingAndDefaultsHold) {
    TwynHTTPPinecone_Options a;
    EXPECT_EQ(a.Environment, "us-west4-gcp-free");
    EXPECT_FALSE(a.LogOptions().Enabled);
    a.ApiKey = "k";
    a.Environment = "eu-west1-gcp";
    a.ControllerURL = "https://c.example";
    a.IndexURL = "https://i.example";
    a.LogOptions().Enabled = true;
    a.LogOptions().FileName = "p.log";
    TwynHTTPPinecone_Options b;
    b.Assign(&a);
    EXPECT_EQ(b.ApiKey, "k");
    EXPECT_EQ(b.Environment, "eu-west1-gcp");
    EXPECT_EQ(b.ControllerURL, "https://c.example");
    EXPECT_EQ(b.IndexURL, "https://i.example");
    EXPECT_TRUE(b.LogOptions().Enabled);
    EXPECT_EQ(b.LogOptions().FileName, "p.log");
    TStringList other;
    EXPECT_THROW(b.Assign(&other), EConvertError);
}

// ---------------------------------------------------------------------------------------------------
// Host names

TEST(PineconeHosts, DefaultHostNamesAreBuiltFromTheSettings) {
    // Either variable, if set where the tests run, would take the place of the built name, so both
    // are removed first.
    ScopedEnv c("PINECONE_CONTROLLER_URL", std::nullopt), i("PINECONE_INDEX_URL", std::nullopt);
    TOwned<TwynHTTP_API_Pinecone> client(new TwynHTTP_API_Pinecone(nullptr));
    EXPECT_EQ(client->GetControllerURL(), "https://controller.us-west4-gcp-free.pinecone.io");
    // Index name and project id are joined by a dash into one DNS label, my-index-abc1234, and the
    // environment follows svc as a label of its own.
    EXPECT_EQ(client->GetIndexURL("my-index", "abc1234"),
              "https://my-index-abc1234.svc.us-west4-gcp-free.pinecone.io");
    // The names are worked out at each call, so a setting changed on a living client counts from
    // the next call on.
    client->PineconeOptions().Environment = "gcp-starter";
    EXPECT_EQ(client->GetControllerURL(), "https://controller.gcp-starter.pinecone.io");
}

// A bad part would change the meaning of the URL it is put into: a slash or # ends the host name
// early, an @ turns what stands before it into user info, and a line break could end a header
// line. The check therefore comes before any request, and the message names the part at fault.
TEST(PineconeHosts, AHostNamePartThatIsNoDNSLabelFailsWithoutARequest) {
    ScopedEnv c("PINECONE_CONTROLLER_URL", std::nullopt), i("PINECONE_INDEX_URL", std::nullopt);
    struct Case {
        const char* Environment;
        const char* IndexName;
        const char* ProjectId;
        const char* Part; // the part the message names
    };
    // The last case has two parts that are valid alone but not together: 40 characters, a dash and
    // 24 more make a label of 65, over the limit of 63. Its message therefore blames the index
    // host and neither of the parts.
    const Case cases[] = {
        {"evil.example.com/x", "idx", "p1", "environment"},
        {"us-west4-gcp", "evil.example.com#", "p1", "index name"},
        {"us-west4-gcp", "idx", "p1@evil.example", "project id"},
        {"us-west4-gcp", "", "p1", "index name"},
        {"us-west4-gcp", "-idx", "p1", "index name"},
        {"us-west4-gcp", "idx-", "p1", "index name"},
        {"us-west4-gcp", "idx", "p 1", "project id"},
        {"us-west4-gcp", "idx", "p1\r\nX-Evil: 1", "project id"},
        {"", "idx", "p1", "environment"},
        {"us-west4-gcp", "a234567890123456789012345678901234567890", "b23456789012345678901234",
         "index host"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.Environment) + " / " + k.IndexName + " / " + k.ProjectId);
        TOwned<TwynHTTP_API_Pinecone> client(new TwynHTTP_API_Pinecone(nullptr));
        client->PineconeOptions().ApiKey = "secret";
        client->PineconeOptions().Environment = k.Environment;
        TwynHTTPPineconeVectorQuery q;
        try {
            // IndexesList needs the controller's host, built from the environment alone. The index
            // name and the project id come into play only for an index host, so those cases go
            // through VectorsQuery.
            if (std::string(k.Part) == "environment")
                client->IndexesList();
            else
                client->VectorsQuery(k.IndexName, k.ProjectId, q);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            // The exact class counts: an error from the HTTP layer would be of a derived class and
            // would show that a request had been tried.
            EXPECT_EQ(e.ClassName(), "Exception");
            EXPECT_NE(e.Message().find(std::string("Invalid Pinecone ") + k.Part), std::string::npos)
                << e.Message();
        }
    }
    EXPECT_TRUE(detail::IsDNSLabel("a"));
    EXPECT_TRUE(detail::IsDNSLabel(std::string(63, 'x')));
    EXPECT_FALSE(detail::IsDNSLabel(std::string(64, 'x')));
}

TEST(PineconeHosts, ABadHostNameIsReportedToTheHandlerLikeAFailedCall) {
    ScopedEnv c("PINECONE_CONTROLLER_URL", std::nullopt);
    TOwned<TwynHTTP_API_Pinecone> client(new TwynHTTP_API_Pinecone(nullptr));
    client->PineconeOptions().Environment = "a/b";
    int reported = 0;
    std::string message;
    // With a handler set, the error is handed over instead of raised and the operation returns an
    // empty string, so the caller learns of the failure through the handler.
    client->OnHTTPAPIException = [&](TObject* Sender, Exception& E) {
        EXPECT_EQ(Sender, client.get());
        ++reported;
        message = E.Message();
    };
    EXPECT_EQ(client->CollectionsList(), "");
    EXPECT_EQ(reported, 1);
    EXPECT_NE(message.find("Invalid Pinecone environment \"a/b\""), std::string::npos);
}

TEST(PineconeHosts, SettingsAndEnvironmentReplaceTheBuiltNames) {
    ScopedEnv c("PINECONE_CONTROLLER_URL", std::nullopt), i("PINECONE_INDEX_URL", std::nullopt);
    TOwned<TwynHTTP_API_Pinecone> client(new TwynHTTP_API_Pinecone(nullptr));
    // The slash at the end is cut off, since the operations' paths begin with one and it would be
    // doubled.
    client->PineconeOptions().ControllerURL = "https://127.0.0.1:9/";
    client->PineconeOptions().IndexURL = "https://127.0.0.1:10";
    EXPECT_EQ(client->GetControllerURL(), "https://127.0.0.1:9");
    // The id any/id would fail the label check, but with an override no name is built and so none
    // is checked.
    EXPECT_EQ(client->GetIndexURL("any name", "any/id"), "https://127.0.0.1:10");
    {
        // The variables outrank the settings: ports 9 and 10 are still set on the client, yet 11
        // and 12 come back. The environment set below is no valid label, which again does not
        // matter as long as no name is built.
        ScopedEnv c2("PINECONE_CONTROLLER_URL", "https://127.0.0.1:11"),
            i2("PINECONE_INDEX_URL", "https://[::1]:12");
        client->PineconeOptions().Environment = "not a label";
        EXPECT_EQ(client->GetControllerURL(), "https://127.0.0.1:11");
        EXPECT_EQ(client->GetIndexURL("x", "y"), "https://[::1]:12");
    }
    // An empty variable is no override.
    ScopedEnv c3("PINECONE_CONTROLLER_URL", "");
    client->PineconeOptions().ControllerURL.clear();
    // With the setting cleared and the variable empty only the built name is left, and the
    // environment still reads "not a label". The exception thus proves that the empty variable was
    // passed over.
    EXPECT_THROW(client->GetControllerURL(), Exception);
}

// ---------------------------------------------------------------------------------------------------
// Against the fake service

class PineconeClient : public wyn::test::FakeServiceSuite {
protected:
    void SetUp() override {
        FakeServiceSuite::SetUp();
        Client.reset(new TwynHTTP_API_Pinecone(nullptr));
        Client->PineconeOptions().ApiKey = "pc-secret-key";
    }
    // These initializers run while the fixture is constructed, before SetUp, so Fake has to exist
    // by then. Being declared ahead of Client, both are destroyed after it, and the variables stay
    // in place for the client's whole life.
    ScopedEnv FController{"PINECONE_CONTROLLER_URL", Fake->BaseURL()};
    ScopedEnv FIndex{"PINECONE_INDEX_URL", Fake->BaseURL()};
    TOwned<TwynHTTP_API_Pinecone> Client;
};

TEST_F(PineconeClient, EveryOperationSendsItsMethodPathHeadersAndBody) {
    struct Case {
        const char* Name;
        std::function<std::string(TwynHTTP_API_Pinecone&)> Call;
        const char* Method;
        const char* Path;
        const char* Query;
        const char* Accept;
        const char* Body; // also tells the content type: none for an empty body on GET and DELETE
    };
    const Case cases[] = {
        {"IndexesList", [](auto& c) { return c.IndexesList(); }, "GET", "/databases", "", "application/json",
         ""},
        {"IndexCreate",
         [](auto& c) {
             TwynHTTPPineconeIndexCreate p;
             p.SetName("docs");
             p.SetDimension(3);
             p.SetMetric("cosine");
             return c.IndexCreate(p);
         },
         "POST", "/databases", "", "application/json", R"({"name":"docs","dimension":3,"metric":"cosine"})"},
        {"IndexDescribe", [](auto& c) { return c.IndexDescribe("docs"); }, "GET", "/databases/docs", "",
         "application/json", ""},
        {"IndexConfigure", [](auto& c) { return c.IndexConfigure("docs", 2, "p1.x2"); }, "PATCH",
         "/databases/docs", "", "text/plain", R"({"replicas":2,"pod_type":"p1.x2"})"},
        {"IndexConfigure sends both members always", [](auto& c) { return c.IndexConfigure("docs", 0, ""); },
         "PATCH", "/databases/docs", "", "text/plain", R"({"replicas":0,"pod_type":""})"},
        {"IndexDelete", [](auto& c) { return c.IndexDelete("docs"); }, "DELETE", "/databases/docs", "",
         "text/plain", ""},
        {"CollectionsList", [](auto& c) { return c.CollectionsList(); }, "GET", "/collections", "",
         "application/json", ""},
        {"CollectionCreate", [](auto& c) { return c.CollectionCreate("snap", "docs"); }, "POST",
         "/collections", "", "application/json", R"({"name":"snap","source":"docs"})"},
        {"CollectionDescribe", [](auto& c) { return c.CollectionDescribe("snap"); }, "GET",
         "/collections/snap", "", "application/json", ""},
        {"CollectionDelete", [](auto& c) { return c.CollectionDelete("snap"); }, "DELETE",
         "/collections/snap", "", "text/plain", ""},
        {"a name in a path stays one segment", [](auto& c) { return c.IndexDescribe("a/b?c#d"); }, "GET",
         "/databases/a%2Fb%3Fc%23d", "", "application/json", ""},
        {"VectorsDescribeIndexStats without filter",
         [](auto& c) { return c.VectorsDescribeIndexStats("idx", "p1", nullptr); }, "POST",
         "/describe_index_stats", "", "application/json", ""},
        {"VectorsDescribeIndexStats with filter",
         [](auto& c) {
             // Filter lines follow the same name=value rule as in a query. A null list, as in the
             // case before, sends a POST with no body at all rather than an empty object.
             TStringList f;
             f.Add("genre=drama");
             return c.VectorsDescribeIndexStats("idx", "p1", &f);
         },
         "POST", "/describe_index_stats", "", "application/json", R"({"filter":{"genre":"drama"}})"},
        {"VectorsQuery",
         [](auto& c) {
             TwynHTTPPineconeVectorQuery q;
             q.SetVector({1, 0, 0});
             return c.VectorsQuery("idx", "p1", q);
         },
         "POST", "/query", "", "application/json", R"({"topK":1,"vector":[1,0,0]})"},
        {"VectorsUpdate",
         [](auto& c) {
             TwynHTTPPineconeVectorUpdate u;
             u.SetId("a");
             u.SetValues({0, 1, 0});
             return c.VectorsUpdate("idx", "p1", u);
         },
         "POST", "/vectors/update", "", "application/json", R"({"id":"a","values":[0,1,0]})"},
        {"VectorsDelete",
         [](auto& c) {
             TwynHTTPPineconeVectorDelete d;
             d.Ids().Add("a");
             return c.VectorsDelete("idx", "p1", d);
         },
         "POST", "/vectors/delete", "", "application/json", R"({"ids":["a"]})"},
        {"VectorsFetch with ids and namespace",
         [](auto& c) {
             // Each id gets its own ids pair in list order, and the namespace comes last. A null
             // list or an empty namespace leaves its part of the query out, as the next two cases
             // show.
             TStringList ids;
             ids.Add("a");
             ids.Add("b");
             return c.VectorsFetch("idx", "p1", &ids, "n");
         },
         "GET", "/vectors/fetch", "ids=a&ids=b&namespace=n", "application/json", ""},
        {"VectorsFetch with a namespace alone",
         [](auto& c) { return c.VectorsFetch("idx", "p1", nullptr, "n"); }, "GET", "/vectors/fetch",
         "namespace=n", "application/json", ""},
        {"VectorsFetch with neither", [](auto& c) { return c.VectorsFetch("idx", "p1", nullptr, ""); }, "GET",
         "/vectors/fetch", "", "application/json", ""},
        {"VectorsFetch encodes ids and namespace",
         [](auto& c) {
             TStringList ids;
             ids.Add("doc/1:2");
             // Reserved characters are percent-encoded, and a space becomes %20 and not a plus
             // sign. Unencoded, this id would arrive as two ids, x and y.
             ids.Add("x&ids=y");
             return c.VectorsFetch("idx", "p1", &ids, "my ns");
         },
         "GET", "/vectors/fetch", "ids=doc%2F1%3A2&ids=x%26ids%3Dy&namespace=my%20ns", "application/json",
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Fake->ClearRequests();
        EXPECT_NO_THROW(k.Call(*Client));
        FakeRequest r = Only();
        EXPECT_EQ(r.Method, k.Method);
        EXPECT_EQ(r.Path, k.Path);
        EXPECT_EQ(r.Query, k.Query);
        EXPECT_EQ(r.Body, k.Body);
        EXPECT_EQ(r.Header("Api-Key"), "pc-secret-key");
        EXPECT_EQ(r.Header("accept"), k.Accept);
        // The type goes by the method and not by the body: the statistics request without a filter
        // has an empty body and still says application/json.
        const bool json = r.Method == "POST" || r.Method == "PATCH";
        EXPECT_EQ(r.Header("content-type"), json ? "application/json" : "");
        if (r.Method == "POST") {
            EXPECT_EQ(r.Version, "HTTP/1.1");
        }
    }
}

// The steps build on each other through what the fake index holds: three vectors go in, one is
// found, one is fetched, then all are deleted and the count is zero. A step moved elsewhere would
// meet a different index.
TEST_F(PineconeClient, VectorsRoundTripThroughTheIndex) {
    TwynHTTPPineconeVectorUpserts list;
    // Unit vectors along the three axes make the nearest one plain: the query (0.1, 0.9, 0.1)
    // gives the dot products 0.1, 0.9 and 0.1. With topK at its default 1, rt-1 must be the one
    // match.
    const std::vector<std::pair<std::string, TwynArrayOfDouble>> vectors = {
        {"rt-0", {1, 0, 0}}, {"rt-1", {0, 1, 0}}, {"rt-2", {0, 0, 1}}};
    for (const auto& [id, values] : vectors) {
        TOwned<TwynHTTPPineconeVectorUpsert> u(new TwynHTTPPineconeVectorUpsert());
        u->SetId(id);
        u->SetValues(values);
        list.AddVector(std::move(u));
    }
    JsonValue up = JsonValue::Parse(Client->VectorsUpsert("idx", "p1", list));
    EXPECT_EQ(up["upsertedCount"].Text(), "3");

    TwynHTTPPineconeVectorQuery q;
    q.SetVector({0.1, 0.9, 0.1});
    JsonValue answer = JsonValue::Parse(Client->VectorsQuery("idx", "p1", q));
    ASSERT_EQ(answer["matches"].Size(), 1u);
    EXPECT_EQ(answer["matches"][0]["id"].Text(), "rt-1");

    TStringList ids;
    ids.Add("rt-2");
    JsonValue fetched = JsonValue::Parse(Client->VectorsFetch("idx", "p1", &ids, ""));
    ASSERT_EQ(fetched["vectors"]["rt-2"]["values"].Size(), 3u);
    EXPECT_EQ(fetched["vectors"]["rt-2"]["values"][2].Number(), 1.0);

    TwynHTTPPineconeVectorDelete d;
    d.SetDeleteAll(true);
    Client->VectorsDelete("idx", "p1", d);
    JsonValue stats = JsonValue::Parse(Client->VectorsDescribeIndexStats("idx", "p1", nullptr));
    EXPECT_EQ(stats["totalVectorCount"].Text(), "0");
}

TEST_F(PineconeClient, AnErrorAnswerIsRaisedWithTheServiceMessageOrReported) {
    Client->PineconeOptions().ApiKey.clear(); // the fake refuses requests without a key
    try {
        Client->IndexesList();
        ADD_FAILURE() << "no error";
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 401);
        const std::string tail = ". API key is missing or invalid";
        // Without this check a shorter message would make the unsigned subtraction wrap round and
        // substr throw std::out_of_range in place of a plain failure.
        ASSERT_GE(e.Message().size(), tail.size());
        EXPECT_EQ(e.Message().substr(e.Message().size() - tail.size()), tail);
    }
    EXPECT_EQ(Fake->Requests().size(), 1u) << "nothing is retried";

    int reported = 0;
    Client->OnHTTPAPIException = [&](TObject*, Exception& E) {
        ++reported;
        EXPECT_NE(dynamic_cast<EIdHTTPProtocolException*>(&E), nullptr);
    };
    TwynHTTPPineconeVectorQuery q;
    EXPECT_EQ(Client->VectorsQuery("idx", "p1", q), "");
    EXPECT_EQ(reported, 1);
}

TEST_F(PineconeClient, LogOptionsAreTakenOverWhenEnabledChanges) {
    wyn::test::TempDir dir;
    const std::string first = dir.File("first.log"), second = dir.File("second.log");
    Client->PineconeOptions().LogOptions().FileName = first;
    Client->CollectionsList();
    EXPECT_FALSE(wyn::test::PathExists(first)) << "logging is off";

    Client->PineconeOptions().LogOptions().Enabled = true;
    Client->CollectionsList();
    const std::string log = wyn::test::ReadFileBytes(first);
    EXPECT_NE(log.find("/collections"), std::string::npos);
    EXPECT_EQ(log.find("pc-secret-key"), std::string::npos) << "the API key is never logged in clear";

    // A changed name alone waits for the next change of Enabled.
    Client->PineconeOptions().LogOptions().FileName = second;
    Client->CollectionsList();
    EXPECT_FALSE(wyn::test::PathExists(second));
    Client->PineconeOptions().LogOptions().Enabled = false;
    // A request runs after each change, so the client meets Enabled both off and on; after that
    // the second name is in use.
    Client->CollectionsList();
    Client->PineconeOptions().LogOptions().Enabled = true;
    Client->CollectionsList();
    EXPECT_TRUE(wyn::test::PathExists(second));
}
