// What the daemon reads to upload stays inside the sync root: another local
// user who may write in the root, but not read the owner's private files,
// cannot make the daemon send them by putting links where folders were.
// The real daemon runs as root here; the other user's steps run as
// "nobody" in a child process.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "e2e/two-clients.h"

namespace sftest {
namespace {

constexpr auto kLong = std::chrono::seconds(240);
constexpr int kSyncing = 2, kUnsupported = 3;
constexpr char kPaused[] = "TaskManager: now 12";

// Runs `steps` as `uid`/`gid` in a child whose working directory is `cwd`
// and which holds `dir_fd` open (so that it can reach a folder it could not
// find by its path). `steps` runs after fork: system calls only, on strings
// made beforehand. Returns its answer, or -1 when the child failed to
// become that user.
int RunAs(uid_t uid, gid_t gid, const std::string& cwd, const std::function<int()>& steps) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0 || ::getuid() != uid)
      ::_exit(255);
    ::_exit(steps() & 0x7f);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

int WriteAll(const char* path, const std::string& bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok ? 0 : 1;
}

// The file status the daemon records for `full`, -1 when there is none.
int FileStatus(SyncClient& c, const std::string& full) {
  int status = -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((c.box().DbDir() + "/file-status.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT syncStatus FROM fstatinfo WHERE path = ?1;", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, full.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      status = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return status;
}

class ConfinedReadsTest : public TwoClientsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the other user's steps run as 'nobody', who must not be able "
                      "to read the private files the daemon can";
    const struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user 'nobody' on this system";
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    // The owner's private folder, outside the root: only root may read it.
    m_private = m_dir.Sub("private");
    ASSERT_EQ(::mkdir(m_private.c_str(), 0700), 0);
    m_secret = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + RandomBytes(3000, 25) +
               "\n-----END OPENSSH PRIVATE KEY-----\n";
    WriteFile(m_private + "/id_ed25519", m_secret);
    ASSERT_EQ(::chmod((m_private + "/id_ed25519").c_str(), 0600), 0);
    // Where the other user moves a folder out of the root to.
    m_away = m_dir.Sub("away");
    ASSERT_EQ(::mkdir(m_away.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(m_away.c_str(), 0777), 0);

    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    a = std::make_unique<SyncClient>("alpha", server->port(), 4);
    a->box().WriteLevels({{"client_task_mgr_debug", 6}, {"worker_debug", 6}});
    // The root is shared with the other user.
    ASSERT_EQ(::chmod(a->Root().c_str(), 0777), 0);
    ASSERT_TRUE(a->Start());
  }

  // The other user's steps, in the root.
  int AsNobody(const std::function<int()>& steps) { return RunAs(m_uid, m_gid, a->Root(), steps); }

  // Every file the server keeps (the share, and its state with the older
  // versions) that holds the private bytes, or a sizeable piece of them.
  std::vector<std::string> ServerFilesWithSecret() {
    std::vector<std::string> found;
    const std::string piece = m_secret.substr(40, 512);
    for (const std::string& top : {Share(), Share() + ".sfstate"}) {
      for (const auto& kv : ReadTree(top)) {
        if (kv.second.dir) continue;
        if (ReadFile(top + kv.first).find(piece) != std::string::npos)
          found.push_back(top + kv.first);
      }
    }
    return found;
  }

  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::string m_private, m_secret, m_away;
};

TEST_F(ConfinedReadsTest, AFolderSwappedForALinkWhileQueuedLeaksNothingOutsideTheRoot) {
  ASSERT_FALSE(HasFatalFailure());
  const std::string decoy = "an ordinary key, readable by whoever put it there\n";
  const std::string link_target = m_private;
  const std::string away = m_away + "/d";
  const std::string key_link_target = m_private + "/id_ed25519";

  // Sanity: the other user really cannot read the private key.
  ASSERT_EQ(AsNobody([&] { return ::open(key_link_target.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);

  // A folder of the other user's, synced.
  ASSERT_EQ(AsNobody([] { return ::mkdir("d", 0755); }), 0);
  ASSERT_TRUE(Settled(*a, kLong));

  // Paused: the key the other user writes is queued, not yet read.
  ASSERT_TRUE(a->Command("\x03"));
  ASSERT_TRUE(WaitFor([&] { return a->Log().find(kPaused) != std::string::npos; }, kLong));
  ASSERT_EQ(AsNobody([&] { return WriteAll("d/id_ed25519", decoy); }), 0);
  const std::string queued = a->At("/d/id_ed25519");
  ASSERT_TRUE(WaitFor([&] { return FileStatus(*a, queued) == kSyncing; }, kLong));

  // The folder moved out of the root, and a link to the owner's private
  // folder put in its place; then the daemon goes on.
  const int away_fd = ::open(m_away.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(away_fd, 0);
  const int swapped = AsNobody([&] {
    return ::renameat(AT_FDCWD, "d", away_fd, "d") == 0 && ::symlink(link_target.c_str(), "d") == 0
               ? 0
               : 1;
  });
  ::close(away_fd);
  ASSERT_EQ(swapped, 0);
  ASSERT_TRUE(PathExists(away + "/id_ed25519"));
  ASSERT_TRUE(a->Command("\x02"));

  // Done with the key: refused, or (as it once was) sent.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = a->Log();
        return (log.find("'/d/id_ed25519' cannot be uploaded") != std::string::npos ||
                log.find("path = /d/id_ed25519\n") != std::string::npos) &&
               FileStatus(*a, queued) != kSyncing && a->SyncingCount() == 0;
      },
      kLong));
  EXPECT_EQ(ServerFilesWithSecret(), std::vector<std::string>{});
  EXPECT_NE(a->Log().find("'/d/id_ed25519' cannot be uploaded (reached through a link)"),
            std::string::npos);

  // Links to a file and to a folder outside the root, made while the daemon
  // runs: neither the links nor what they lead to reach the server, and a
  // file the owner adds to the linked folder later does not either.
  ASSERT_EQ(AsNobody([&] {
              return ::symlink(key_link_target.c_str(), "key-link") == 0 &&
                             ::symlink(link_target.c_str(), "dir-link") == 0
                         ? 0
                         : 1;
            }),
            0);
  ASSERT_TRUE(WaitFor(
      [&] {
        return FileStatus(*a, a->At("/key-link")) == kUnsupported &&
               FileStatus(*a, a->At("/dir-link")) == kUnsupported && a->SyncingCount() == 0;
      },
      kLong));
  WriteFile(m_private + "/id_rsa", m_secret);
  // A last change inside the root, made after all of the above: once it is
  // on the server, the daemon has seen everything before it.
  WriteFile(a->At("/last.txt"), "last");
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(Share() + "/last.txt") == "last" && a->SyncingCount() == 0; }, kLong));
  EXPECT_EQ(ServerFilesWithSecret(), std::vector<std::string>{});
  for (const char* p :
       {"/key-link", "/dir-link", "/dir-link/id_ed25519", "/d/id_ed25519", "/dir-link/id_rsa"})
    EXPECT_FALSE(PathExists(Share() + p)) << p;
}

}  // namespace
}  // namespace sftest
