#pragma once
// A PostgreSQL server of the test's own: initdb and pg_ctl in a temporary directory,
// listening on a Unix socket only, trusting local connections; run as `nobody` when the
// test runs as root (PostgreSQL refuses to run as root). One per test process, started at
// first use and stopped at exit.
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tests {

class PgServer {
 public:
  // The process's server, started now if it is not yet; null when PostgreSQL's programs
  // are not installed or it would not start (missing() says why).
  static PgServer* shared() {
    static std::unique_ptr<PgServer> server = [] {
      auto made = std::make_unique<PgServer>();
      return made->start() ? std::move(made) : nullptr;
    }();
    return server.get();
  }
  static std::string missing() {
    return "no PostgreSQL server could be started (postgresql-15 and postgresql-contrib; scripts/setup.sh)";
  }

  PgServer() {
    for (const auto& version : {"17", "16", "15"}) {
      const auto dir = std::filesystem::path("/usr/lib/postgresql") / version / "bin";
      if (std::filesystem::exists(dir / "initdb")) {
        bin_ = dir;
        break;
      }
    }
    dir_ = std::filesystem::temp_directory_path() / ("tgate-pg-" + std::to_string(getpid()));
  }
  ~PgServer() {
    stop();
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Makes the cluster at the first call; starts the server. False when it cannot.
  bool start() {
    if (bin_.empty()) return false;
    const auto data = dir_ / "data";
    if (!std::filesystem::exists(data)) {
      std::filesystem::create_directories(dir_);
      if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
      }
      if (!run(bin_ / "initdb", "-D " + data.string() + " -U tgate -E UTF8 --locale=C.UTF-8 -A trust --no-sync"))
        return false;
    }
    return run(bin_ / "pg_ctl", "-D " + data.string() + " -l " + (dir_ / "log").string() + " -w -o \"-k " +
                                    dir_.string() + " -c listen_addresses='' -c fsync=off\" start");
  }
  void stop() {
    if (!bin_.empty() && std::filesystem::exists(dir_ / "data" / "postmaster.pid"))
      run(bin_ / "pg_ctl", "-D " + (dir_ / "data").string() + " -m fast -w stop");
  }

  // A new empty database; its connection URI.
  std::string new_database() {
    const auto name = "index" + std::to_string(++databases_);
    query(url("postgres"), "CREATE DATABASE " + name);
    return url(name);
  }
  std::string url(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + dir_.string() + "&user=tgate";
  }
  // The first value of a query's answer ("" when none or it failed).
  static std::string query(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    std::string value =
        PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    PQfinish(conn);
    return value;
  }

 private:
  bool run(const std::filesystem::path& program, const std::string& arguments) const {
    const std::string as = geteuid() == 0 ? "runuser -u nobody -- " : "";
    const auto command =
        "cd / && " + as + program.string() + " " + arguments + " >>" + (dir_ / "ctl.log").string() + " 2>&1";
    return std::system(command.c_str()) == 0;
  }

  std::filesystem::path bin_, dir_;
  int databases_ = 0;
};

}  // namespace tests
