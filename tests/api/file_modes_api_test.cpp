// What the service keeps on disk is its own user's alone, on a first start and on a start over
// files an earlier version left open to everyone.
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void expectPrivate(const fs::path& data) {
    EXPECT_EQ(modeOf(data), 0700u);
    for (const char* name : {"quillet.db", "quillet.db-wal", "quillet.db-shm",
                             "initial_admin_password", "server_secret"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(modeOf(data / name), 0600u);
    }
}

TEST(FileModes, FirstStartKeepsTheDataFolderPrivate) {
    if (support::TestServer::RecordsInPostgres()) {
        GTEST_SKIP() << "the records are not in the SQLite file";
    }
    support::TempDir root;
    support::TestServer server(root.Path());
    expectPrivate(root.Path() / "data");

    // Content stored afterwards is private too.
    support::TestClient client(server.Port());
    auto shared = client.PostMultipart("/share/file/", {}, {{"file", "a.txt", "content"}});
    ASSERT_EQ(shared.status, 200) << shared.body;
    int stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root.Path() / "data" / "share")) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? 0700u : 0600u);
        stored += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(stored, 1);
}

TEST(FileModes, StartTightensAnExistingDeploymentLeftOpen) {
    if (support::TestServer::RecordsInPostgres()) {
        GTEST_SKIP() << "the records are not in the SQLite file";
    }
    support::TempDir root;
    const fs::path data = root.Path() / "data";
    fs::create_directories(data);
    {
        // A database in WAL mode whose companions are still there, as a running earlier version
        // leaves them.
        SQLite::Database db((data / "quillet.db").string(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("CREATE TABLE early (x)");
        for (const char* name : {"quillet.db", "quillet.db-wal", "quillet.db-shm"}) {
            ASSERT_TRUE(fs::exists(data / name)) << name;
            fs::permissions(data / name, fs::perms(0644), fs::perm_options::replace);
        }
        fs::permissions(data, fs::perms(0755), fs::perm_options::replace);

        support::TestServer server(root.Path());
        expectPrivate(data);
    }
    // The earlier rows are still there.
    SQLite::Database reopened((data / "quillet.db").string());
    EXPECT_TRUE(reopened.tableExists("early"));
}

}  // namespace
