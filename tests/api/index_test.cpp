// The front page, public settings, robots text and theme assets over HTTP.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <zlib.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "themes/file_tree.hpp"

namespace {

namespace fs = std::filesystem;

// Standard base64 of the SHA-256, as a policy's hash source is written; openssl's own encoder, so
// the server's encoding is checked against another one.
std::string Sha256Base64(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Base64 turns 3 bytes into 4 characters, so the 32-byte digest becomes 44 characters with
    // padding. The encoder also writes a closing NUL, which makes 45 bytes and fits in 64.
    unsigned char out[64];
    // The returned length leaves out the closing NUL, so building the string from it gives just
    // the 44 characters.
    const int n = EVP_EncodeBlock(out, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The bytes a gzip stream holds; empty when it is not one.
std::string Gunzip(const std::string& packed) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        return {};
    }
    std::string out;
    char buf[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

// Missing parent folders are created and an existing file is replaced whole. The stream is a
// temporary, closed when the statement ends, so the content is written out before the next request
// reads it.
void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A server over a working folder prepared before it starts.
class IndexApiTest : public ::testing::Test {
protected:
    // Files placed before this call are what the first start finds; files placed after it replace
    // what that start wrote. The server has to exist first because the client needs its port.
    void start() {
        server_ = std::make_unique<support::TestServer>(root_.Path());
        client_ = std::make_unique<support::TestClient>(server_->Port());
    }
    // Pages then come from the carried copy: a "themes" folder with one unrelated file is never
    // filled.
    void startWithoutThemesOnDisk() {
        // This must come before start(): on an empty working folder the first start writes
        // themes/2024 to disk, and pages would then come from there.
        place(fs::path("themes") / "notes.txt", "mine");
        start();
    }
    // Settings that are not named in the change keep their values. The theme test relies on this:
    // it sets the name once, then changes just themesSelect and still expects "Site" in the page.
    void set(const utils::Json& changes) { server_->UpdateSettings(changes); }
    // Writes the file at `relative` in every instance's working folder.
    void place(const fs::path& relative, const std::string& content) {
        // Behind the proxy a request may land on any instance, so a file placed in one folder
        // alone would be found by some requests and missed by others.
        for (const fs::path& folder : support::TestServer::WorkingFolders(root_.Path())) {
            writeFile(folder / relative, content);
        }
    }

    // Declared before the server and client so that it is destroyed last: members go in reverse
    // order, and the server must stop before its folder is removed.
    support::TempDir root_;
    // Null until start() runs, which lets a test prepare the folder first. set() and requests
    // through client_ need start() to have been called.
    std::unique_ptr<support::TestServer> server_;
    std::unique_ptr<support::TestClient> client_;
};

TEST_F(IndexApiTest, CarriedPageIsFilledFromTheSettingsAndPointsAtRelativeAssets) {
    startWithoutThemesOnDisk();
    set({{"name", "<b>My \"/assets/ site</b>"},
         {"description", "desc here"},
         {"keywords", "k1, k2"}});

    auto page = client_->Get("/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
    // The name goes in escaped, so its tag stays text and its quoted "/assets/" is left alone.
    EXPECT_NE(page.body.find("<title>&lt;b&gt;My &quot;/assets/ site&lt;/b&gt;</title>"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("content=\"desc here\""), std::string::npos);
    EXPECT_NE(page.body.find("content=\"k1, k2\""), std::string::npos);
    EXPECT_NE(page.body.find("\"assets/"), std::string::npos);
    EXPECT_EQ(page.body.find("\"/assets/"), std::string::npos);
    for (const char* placeholder :
         {"{{title}}", "{{description}}", "{{keywords}}", "{{opacity}}", "{{background}}"}) {
        EXPECT_EQ(page.body.find(placeholder), std::string::npos) << placeholder;
    }
}

TEST_F(IndexApiTest, HostileSettingsStayTextAndThePagePolicyCoversItsInlineScripts) {
    start();
    place(fs::path("themes") / "2024" / "index.html",
          "<title>{{title}}</title><meta "
          "content=\"{{description}}\"><style>a{opacity:{{opacity}}}</style>"
          "<div data-background=\"{{background}}\"></div><script src=\"/assets/app.js\"></script>"
          "<SCRIPT type=\"module\">run('{{keywords}}')</SCRIPT><scripts></scripts>");
    set({{"name", "</title><script>alert(1)</script>"},
         {"description", "\"><script>alert(2)</script>"},
         {"keywords", "it's & <that>"},
         {"opacity", "1}</style><script>alert(3)</script>"},
         {"background", "javascript:alert(4)"}});
    auto page = client_->Get("/");
    ASSERT_EQ(page.status, 200);
    const std::string want =
        "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"
        "<meta "
        "content=\"&quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt;\"><style>a{opacity:0.9}</style>"
        "<div data-background=\"\"></div><script src=\"assets/app.js\"></script>"
        "<SCRIPT type=\"module\">run('it&#39;s &amp; &lt;that&gt;')</SCRIPT><scripts></scripts>";
    EXPECT_EQ(page.body, want);

    // The hashes are those of the theme's inline elements as the file holds them (computed here
    // with openssl's digest of the same text), so a value filled into one is not covered; only
    // the opacity, number characters alone, is filled in first. The file-loading script needs
    // none. Images come from this site alone.
    EXPECT_EQ(page.Header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'sha256-" +
                  Sha256Base64("run('{{keywords}}')") + "'; style-src 'self' 'sha256-" +
                  Sha256Base64("a{opacity:0.9}") +
                  "'; img-src 'self' data: blob:; media-src 'self' blob:; frame-src 'self' blob:; "
                  "object-src 'none'; base-uri 'none'; "
                  "form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");

    // The carried shell's own inline scripts are all covered, whatever the front-end build put in
    // them.
    place(fs::path("themes") / "2024" / "index.html",
          std::string(*themes::files_2023().ReadFile("2024/index.html")));
    set({{"background", "https://img.example/a b.png?x=\"1\"&y=2"}});
    auto shell = client_->Get("/");
    const std::string policy = shell.Header("Content-Security-Policy");
    EXPECT_NE(shell.body.find("https://img.example/a b.png?x=&quot;1&quot;&amp;y=2"),
              std::string::npos);
    size_t at = 0;
    while ((at = shell.body.find("<script>", at)) != std::string::npos) {
        const size_t end = shell.body.find("</script>", at);
        const std::string hash = Sha256Base64(shell.body.substr(at + 8, end - at - 8));
        EXPECT_NE(policy.find("'sha256-" + hash + "'"), std::string::npos) << hash;
        at = end;
    }
    EXPECT_EQ(policy.find("'unsafe-inline'"), std::string::npos);

    // Other replies carry nosniff too: assets, JSON, the 404 text.
    for (const char* target : {"/robots.txt", "/assets/app.js", "/no/such/route"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(client_->Get(target).Header("X-Content-Type-Options"), "nosniff");
    }
}

// The page lets images in from the background's site alone, beyond its own.
TEST_F(IndexApiTest, ThePagePolicyLetsInTheBackgroundsSiteAndNoOther) {
    start();
    const struct {
        const char* background;
        const char* images;
    } cases[] = {
        {"", "'self' data: blob:"},
        {"/assets/bg.png", "'self' data: blob:"},
        {"https://Img.Example:8443/a/b.png?x=1", "'self' data: blob: https://img.example:8443"},
        {"http://img.example", "'self' data: blob: http://img.example"},
        {"https://img.example;script-src *", "'self' data: blob:"},
        {"https://img.example x", "'self' data: blob:"},
        {"javascript:alert(1)", "'self' data: blob:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.background);
        set({{"background", c.background}});
        const std::string policy = client_->Get("/").Header("Content-Security-Policy");
        EXPECT_NE(policy.find(std::string("; img-src ") + c.images + "; media-src"),
                  std::string::npos)
            << policy;
    }
}

// The frame a text with remote images moves to: an empty document, no script, and images from the
// sites the reader allowed for that text, each an http(s) origin and nothing more.
TEST_F(IndexApiTest, TheTextFrameLetsInTheImagesSitesItIsGiven) {
    start();
    const struct {
        const char* origins;
        const char* images;
    } cases[] = {
        {"", "'self' data: blob:"},
        {"https%3A%2F%2Fa.example%20http%3A%2F%2F198.51.100.7%3A8080",
         "'self' data: blob: https://a.example http://198.51.100.7:8080"},
        {"https%3A%2F%2Fa.example%2Fpath", "'self' data: blob:"},
        {"https%3A%2F%2Fa.example%3B%20script-src%20*", "'self' data: blob:"},
        {"*%20'unsafe-inline'%20data%3A%20ftp%3A%2F%2Fx", "'self' data: blob:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origins);
        auto frame = client_->Get(std::string("/text-frame?origins=") + c.origins);
        ASSERT_EQ(frame.status, 200);
        EXPECT_EQ(frame.body,
                  "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>");
        EXPECT_EQ(frame.Header("Content-Security-Policy"),
                  std::string("default-src 'none'; img-src ") + c.images +
                      "; style-src 'self'; base-uri 'none'; form-action 'none'; "
                      "frame-ancestors 'self'; sandbox allow-same-origin allow-popups "
                      "allow-popups-to-escape-sandbox");
        EXPECT_EQ(frame.Header("X-Frame-Options"), "SAMEORIGIN");
        EXPECT_EQ(frame.Header("Referrer-Policy"), "no-referrer");
    }
}

TEST_F(IndexApiTest, ThemeSelectionPicksDiskOrCarriedShellOrFails) {
    start();  // first start writes themes/2024 to disk
    place(fs::path("themes") / "2024" / "index.html",
          "<p>{{title}}|{{opacity}}|{{background}}|<a href=\"/assets/x.css\"></p>");
    place(fs::path("evil") / "index.html", "EVIL");
    set({{"name", "Site"}, {"background", "/assets/bg.png"}});

    // A list stored by an older release may name a theme that is gone.
    set({{"themesChoices", utils::Json::array({{{"key", "themes/2024"}, {"name", "2024"}},
                                               {{"key", "themes/2023"}, {"name", "2023"}}})}});
    const struct {
        const char* themesSelect;
        int status;
        const char* contains;
    } cases[] = {
        // Disk shell: opacity defaults to 0.9; the background's "/assets/" stays as it is.
        {"themes/2024", 200, "<p>Site|0.9|/assets/bg.png|<a href=\"assets/x.css\"></p>"},
        {"themes/2023", 500, "页面加载失败"},  // neither disk nor carried tree has a shell
        // A value the list does not name, or that would leave the theme folders, falls back to
        // the default theme.
        {"2024", 200, "<p>Site|0.9|"},
        {"evil", 200, "<p>Site|0.9|"},
        {"themes/../evil", 200, "<p>Site|0.9|"},
        {"..", 200, "<p>Site|0.9|"},
        {"themes\\..\\evil", 200, "<p>Site|0.9|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.themesSelect);
        set({{"themesSelect", c.themesSelect}});
        auto page = client_->Get("/");
        EXPECT_EQ(page.status, c.status);
        EXPECT_NE(page.body.find(c.contains), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find("EVIL"), std::string::npos);
    }
    set({{"themesSelect", "themes/2023"}});
    auto failed = client_->Get("/");
    EXPECT_EQ(failed.body, "页面加载失败");
    EXPECT_EQ(failed.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(IndexApiTest, PublicSettingsHaveThirteenMembersOfFixedTypes) {
    start();
    set({{"uploadSize", "2048"}, {"expireStyle", "day"}, {"enableChunk", "1"}, {"name", "N"}});

    auto reply = client_->Send("POST", "/", "anything at all");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["code"], 200);
    EXPECT_EQ(reply.json["message"], "ok");
    const utils::Json& detail = reply.json["detail"];
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail.size(), 13u) << detail.dump();
    EXPECT_EQ(detail["uploadSize"], 2048);  // stored as a text of digits, sent as a number
    EXPECT_TRUE(detail["expireStyle"].is_array());
    EXPECT_TRUE(detail["expireStyle"].empty());  // not a list: [] rather than null
    EXPECT_EQ(detail["enableChunk"], 1);
    EXPECT_EQ(detail["name"], "N");
    for (const char* text : {"name", "description", "explain", "notify_title", "notify_content"}) {
        EXPECT_TRUE(detail[text].is_string()) << text;
    }
    for (const char* number : {"openUpload", "show_admin_address", "max_save_seconds",
                               "require_password", "min_password_length"}) {
        EXPECT_TRUE(detail[number].is_number_integer()) << number;
    }
    EXPECT_FALSE(detail.contains("admin_token"));

    set({{"expireStyle", utils::Json::array({"day", "forever"})}});
    auto listed = client_->Send("POST", "/");
    EXPECT_EQ(listed.json["detail"]["expireStyle"], utils::Json::array({"day", "forever"}));
}

TEST_F(IndexApiTest, RobotsTextIsTheSettingByteForByte) {
    start();
    auto robots = client_->Get("/robots.txt");
    EXPECT_EQ(robots.status, 200);
    EXPECT_EQ(robots.Header("Content-Type"), "text/plain; charset=utf-8");
    // No setting was changed, so this is the default value, without a newline at the end.
    EXPECT_EQ(robots.body, "User-agent: *\nDisallow: /");
}

TEST_F(IndexApiTest, DotDotInAnyFormIsRefusedBeforeAnyFileIsLookedAt) {
    start();
    // The forms are plain dots, dots as %2e, a slash as %2f and a backslash as %5c, so the check
    // has to look at the decoded path and treat a backslash as a separator.
    for (const char* target : {"/assets/../data/quillet.db", "/assets/%2e%2e/data/quillet.db",
                               "/assets/..%2fdata/quillet.db", "/assets/..%5cdata%5cquillet.db",
                               "/assets/x%5c..%5c..%5cdata/quillet.db", "/assets/.."}) {
        SCOPED_TRACE(target);
        auto reply = client_->Get(target);
        EXPECT_EQ(reply.status, 400);
        // A missing asset gets a 404 with an empty body, so this status and text show that the
        // path itself was refused and not merely not found.
        EXPECT_EQ(reply.body, "invalid URL path\n");
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(IndexApiTest, CarriedAssetsUseTheFixedTypeTable) {
    startWithoutThemesOnDisk();
    struct Case {
        std::string target;
        int status;
        std::string type;
    };
    // Whatever the front-end build named its files, the carried theme has a script, a stylesheet
    // and an icon.
    const auto carried = [](std::string_view ext) {
        for (const auto& entry : themes::files_2023().Entries()) {
            if (entry.path.starts_with("2024/assets/") && entry.path.ends_with(ext)) {
                // "2024/assets/" is 12 characters long, so "2024/assets/app.js" becomes
                // "/assets/app.js".
                return "/assets/" + std::string(entry.path.substr(12));
            }
        }
        // With no such file in the carried theme the name leads nowhere, so the row expecting 200
        // fails and its trace names the extension.
        return std::string("/assets/none") + std::string(ext);
    };
    // The last row cuts the 8 characters of "/assets/" off and puts a slash in front of the rest:
    // "/assets/x.js" is asked for as "/assets//x.js".
    const std::vector<Case> cases = {
        {carried(".js"), 200, "application/javascript"},
        {carried(".css"), 200, "text/css"},
        {carried(".svg"), 200, "image/svg+xml"},
        {"/assets/manifest.json", 404, ""},
        {"/assets/", 404, ""},  // a folder, and not a clean path in the tree
        {"/assets/" + carried(".js").substr(8).insert(0, "/"), 404, ""},  // "//": not a clean path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client_->Get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Content-Type"), c.type);
        if (c.status == 404) {
            EXPECT_EQ(reply.body, "");
        } else {
            EXPECT_FALSE(reply.body.empty());
            // Carried files have no modification time to report, unlike the disk files in the next
            // test.
            EXPECT_EQ(reply.Header("Last-Modified"), "");
        }
    }
}

TEST_F(IndexApiTest, DiskAssetsAnswerConditionalAndRangeRequests) {
    start();
    place(fs::path("themes") / "2024" / "assets" / "app.css", "body { color: red; }");

    auto whole = client_->Get("/assets/app.css");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "body { color: red; }");
    EXPECT_EQ(whole.Header("Content-Type"), "text/css; charset=utf-8");
    const std::string modified = whole.Header("Last-Modified");
    ASSERT_FALSE(modified.empty());

    auto same = client_->Get("/assets/app.css", {{"If-Modified-Since", modified}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    auto older =
        client_->Get("/assets/app.css", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(older.status, 200);

    auto part = client_->Get("/assets/app.css", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "body");
    EXPECT_EQ(part.Header("Content-Range"), "bytes 0-3/20");
}

TEST_F(IndexApiTest, DiskFoldersRedirectListOrServeTheirIndex) {
    start();
    const fs::path assets = fs::path("themes") / "2024" / "assets";
    place(assets / "list" / "a b.txt", "plain text");
    place(assets / "list" / "deeper" / "x.bin", std::string("\0\1\2", 3));
    place(assets / "site" / "index.html", "<p>site index</p>");

    const struct {
        const char* target;
        int status;
        const char* location;
        const char* contains;
    } cases[] = {
        {"/assets/list", 301, "list/", ""},
        {"/assets/list?v=1", 301, "list/?v=1", ""},
        {"/assets/list/", 200, "", "<a href=\"a%20b.txt\">a b.txt</a>"},
        {"/assets/list/", 200, "", "<a href=\"deeper/\">deeper/</a>"},
        {"/assets/site/", 200, "", "<p>site index</p>"},
        {"/assets/site/index.html", 301, "./", ""},
        {"/assets/list/deeper/missing", 404, "", ""},  // not on disk: the carried copy decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = client_->Get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Location"), c.location);
        EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
    }
    // Without an extension in the table the content decides.
    EXPECT_EQ(client_->Get("/assets/list/a%20b.txt").Header("Content-Type"),
              "text/plain; charset=utf-8");
    EXPECT_EQ(client_->Get("/assets/list/deeper/x.bin").Header("Content-Type"),
              "application/octet-stream");
}

}  // namespace

namespace {

// The carried theme's first file under assets/ whose name ends in `ext`, as its /assets/ address.
std::string carriedAsset(std::string_view ext) {
    for (const auto& entry : themes::files_2023().Entries()) {
        if (entry.path.starts_with("2024/assets/") && entry.path.ends_with(ext)) {
            return "/assets/" + std::string(entry.path.substr(12));
        }
    }
    return {};
}

std::string carriedContent(const std::string& target, std::string_view suffix = "") {
    auto content = themes::files_2023().ReadFile("2024" + target + std::string(suffix));
    return content ? std::string(*content) : std::string();
}

// Every coding a browser may ask for, answered with the carried copies; hashed names are kept for a
// year, others checked on every use.
void expectBestCodings(const support::TestClient& client) {
    const std::string script = carriedAsset(".js");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(carriedContent(script, ".br").empty()) << "the build carries no brotli copy";
    struct Case {
        std::string acceptEncoding;
        std::string coding;
    };
    const std::vector<Case> cases = {
        {"gzip, deflate, br, zstd", "br"},
        {"br", "br"},
        {"gzip", "gzip"},
        {"br;q=0, gzip", "gzip"},
        {"gzip;q=1, br;q=0.5", "gzip"},
        {"*", "br"},
        {"identity", ""},
        {"", ""},
        {"br;q=0, gzip;q=0", ""},
        {"*;q=0", ""},
    };
    // A compressed copy keeps the type of the plain file (the carried and the disk tables differ).
    const std::string type = client.Get(script).Header("Content-Type");
    EXPECT_NE(type.find("javascript"), std::string::npos) << type;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acceptEncoding);
        auto reply = client.Get(script, {{"Accept-Encoding", c.acceptEncoding}});
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Encoding"), c.coding);
        EXPECT_EQ(reply.Header("Vary"), "Accept-Encoding");
        EXPECT_EQ(reply.Header("Content-Type"), type);
        EXPECT_EQ(reply.Header("Cache-Control"), "public, max-age=31536000, immutable");
        if (c.coding == "br") {
            EXPECT_EQ(reply.body, carriedContent(script, ".br"));
        } else if (c.coding == "gzip") {
            EXPECT_EQ(Gunzip(reply.body), carriedContent(script));
        } else {
            EXPECT_EQ(reply.body, carriedContent(script));
        }
    }
    auto icon = client.Get("/assets/favicon.svg", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(Gunzip(icon.body), carriedContent("/assets/favicon.svg"));
}

}  // namespace

TEST_F(IndexApiTest, CarriedAssetsGoInTheBestCodingTheClientTakes) {
    startWithoutThemesOnDisk();
    expectBestCodings(*client_);
}

// The copy of the carried theme that a first start writes into themes/ is served the same way.
TEST_F(IndexApiTest, ExtractedAssetsGoInTheBestCodingTheClientTakes) {
    start();
    expectBestCodings(*client_);
}

TEST_F(IndexApiTest, AnAssetEditedOnDiskAfterItsCompressedCopiesGoesPlainNeverStale) {
    start();
    const fs::path assets = fs::path("themes") / "2024" / "assets";
    place(assets / "app.js", "old();");
    place(assets / "app.js.br", "brotli of old");
    place(assets / "app.js.gz", "gzip of old");
    const auto get = [&](const support::Fields& headers) {
        return client_->Get("/assets/app.js", headers);
    };
    auto packed = get({{"Accept-Encoding", "br, gzip"}});
    EXPECT_EQ(packed.Header("Content-Encoding"), "br");
    EXPECT_EQ(packed.body, "brotli of old");
    EXPECT_EQ(packed.Header("Cache-Control"), "no-cache");
    // Byte ranges count the plain bytes.
    auto part = get({{"Accept-Encoding", "br"}, {"Range", "bytes=0-2"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "old");
    EXPECT_EQ(part.Header("Content-Encoding"), "");

    // The operator edits the script and leaves the copies as they were.
    place(assets / "app.js", "new();");
    for (const fs::path& folder : support::TestServer::WorkingFolders(root_.Path())) {
        fs::last_write_time(
            folder / assets / "app.js",
            fs::last_write_time(folder / assets / "app.js.br") + std::chrono::seconds(5));
    }
    for (const char* accepted : {"br, gzip", "gzip", ""}) {
        SCOPED_TRACE(accepted);
        auto fresh = get({{"Accept-Encoding", accepted}});
        EXPECT_EQ(fresh.status, 200);
        EXPECT_EQ(fresh.body, "new();");
        EXPECT_EQ(fresh.Header("Content-Encoding"), "");
        EXPECT_EQ(fresh.Header("Vary"), "Accept-Encoding");
    }
}

TEST_F(IndexApiTest, ThePageIsCheckedEachTimeByItsTagAndChangesWithTheSettings) {
    startWithoutThemesOnDisk();
    auto page = client_->Get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
    const std::string etag = page.Header("ETag");
    ASSERT_FALSE(etag.empty());

    auto same = client_->Get("/", {{"If-None-Match", etag}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.Header("ETag"), etag);
    EXPECT_EQ(client_->Get("/", {{"If-None-Match", "\"other\""}}).status, 200);

    // A renamed site is a new page with a new tag.
    set({{"name", "Renamed"}});
    auto renamed = client_->Get("/", {{"If-None-Match", etag}});
    EXPECT_EQ(renamed.status, 200);
    EXPECT_NE(renamed.body.find("<title>Renamed</title>"), std::string::npos);
    EXPECT_NE(renamed.Header("ETag"), etag);

    // A client that takes gzip gets the same page gzipped, under a tag of its own.
    auto packed = client_->Get("/", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(Gunzip(packed.body), renamed.body);
    EXPECT_EQ(renamed.Header("Content-Encoding"), "");
    EXPECT_NE(packed.Header("ETag"), renamed.Header("ETag"));
    EXPECT_EQ(
        client_->Get("/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", packed.Header("ETag")}})
            .status,
        304);
    EXPECT_EQ(client_->Get("/", {{"If-None-Match", packed.Header("ETag")}}).status, 200);
}
