// Opening a history database: the schema and its version, the errors of
// open, and readers that may write nothing.
#include "history_support.h"

#include "file_text.h"

#include <cmath>
#include <fstream>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

mode_t file_mode(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Runs sql on a new file through SQLite itself.
void make_database(const std::string &path, const std::string &sql)
{
    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
}

struct open_result {
    int rc;
    std::string why;
};

open_result try_open(const std::string &path, int mode)
{
    history_db *db = nullptr;
    char why[HISTORY_ERROR_SIZE] = "not set";
    int rc = history_open(path.c_str(), mode, &db, why, sizeof why);
    history_close(db);
    return {rc, why};
}

TEST(Schema, ANewDatabaseIsTheCurrentVersionInWalModeAndReadableByAll)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    // As a service with a strict umask would create it.
    umask(077);
    open_history(path, HISTORY_WRITE);
    EXPECT_EQ(file_mode(path), 0644u);
    EXPECT_EQ(query_text(path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_number(path, "PRAGMA user_version"), HISTORY_SCHEMA_VERSION);
    EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
    // Closed, the writer leaves the files a reader cannot create, with the
    // database's mode.
    for (const char *suffix : {"-wal", "-shm"}) {
        EXPECT_TRUE(exists(path + suffix)) << suffix;
        EXPECT_EQ(file_mode(path + suffix), 0644u) << suffix;
    }
    // Opened again it is taken as it is.
    open_history(path, HISTORY_WRITE);
    open_history(path, HISTORY_READ);
}

TEST(Schema, ADatabaseOfANewerVersionIsRefusedAndLeftUntouched)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    const int newer = HISTORY_SCHEMA_VERSION + 1;
    make_database(path, "CREATE TABLE from_the_future (x); PRAGMA user_version = " + std::to_string(newer) + ";");
    const std::string before = file_text(path);
    for (int mode : {HISTORY_WRITE, HISTORY_READ}) {
        open_result r = try_open(path, mode);
        EXPECT_EQ(r.rc, HISTORY_NEWER) << mode;
        EXPECT_EQ(r.why, path + " has schema version " + std::to_string(newer) + ", newer than this program's " +
                             std::to_string(HISTORY_SCHEMA_VERSION) + "; it is left as it is");
    }
    EXPECT_EQ(file_text(path), before);
    EXPECT_FALSE(exists(path + "-wal"));
    EXPECT_EQ(query_text(path, "PRAGMA journal_mode"), "delete");
}

TEST(Schema, OpenSaysWhyItCannot)
{
    temp_dir dir;
    const std::string garbage = dir.file("garbage.db");
    std::ofstream(garbage) << std::string(8192, 'x');
    mkdir(dir.file("a-directory").c_str(), 0755);
    make_database(dir.file("old.db"), "CREATE TABLE t (x); DROP TABLE t;");
    const struct {
        std::string path;
        int mode;
        int rc;
        std::string why;
    } cases[] = {
        {dir.file("missing/history.db"), HISTORY_WRITE, HISTORY_ERROR,
         "cannot create " + dir.file("missing/history.db") + ": cannot write its directory " + dir.file("missing") +
             ": No such file or directory"},
        {garbage, HISTORY_WRITE, HISTORY_ERROR, "cannot read the schema version: file is not a database"},
        {garbage, HISTORY_READ, HISTORY_ERROR, "cannot read the schema version: file is not a database"},
        {dir.file("a-directory"), HISTORY_WRITE, HISTORY_ERROR,
         "cannot use " + dir.file("a-directory") + ": Invalid argument"},
        {dir.file("none.db"), HISTORY_READ, HISTORY_MISSING,
         "cannot open " + dir.file("none.db") + ": No such file or directory"},
        // Version 0 to a reader: the recorder has not made it its own yet.
        {dir.file("old.db"), HISTORY_READ, HISTORY_ERROR,
         dir.file("old.db") + " has schema version 0; this program reads versions 1 to " +
             std::to_string(HISTORY_SCHEMA_VERSION)},
    };
    for (const auto &c : cases) {
        open_result r = try_open(c.path, c.mode);
        EXPECT_EQ(r.rc, c.rc) << c.path;
        EXPECT_EQ(r.why, c.why);
    }
    EXPECT_FALSE(exists(dir.file("none.db")));
}

// A copy of a fixture of an older version (OHMSENTRY_VERSION1_SQL, ...): a
// database as the recorder of that version left it, then more_sql.
void make_from_fixture(const std::string &path, const char *fixture, const std::string &more_sql = "")
{
    make_database(path, file_text(fixture) + more_sql);
}

TEST(Schema, AVersionOneFileIsMigratedInPlaceAndKeepsItsRows)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    make_from_fixture(path, OHMSENTRY_VERSION1_SQL);
    // A reader takes a version it knows as it is, before the recorder came.
    history_handle reader = open_history(path, HISTORY_READ);
    history_outage outages[4];
    int count = 0, total = 0;
    ASSERT_EQ(history_outages(reader.get(), "ups1", outages, 4, &count, &total), HISTORY_OK);
    EXPECT_EQ(total, 2);
    // Version 1 had no tests record: there are none to show.
    history_test tests[1];
    ASSERT_EQ(history_tests(reader.get(), "ups1", tests, 1, &count, &total), HISTORY_OK);
    EXPECT_EQ(total, 0);
    reader.reset();

    open_history(path, HISTORY_WRITE);
    EXPECT_EQ(query_number(path, "PRAGMA user_version"), HISTORY_SCHEMA_VERSION);
    EXPECT_EQ(query_number(path, "PRAGMA application_id"), HISTORY_APPLICATION_ID);
    EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(path, "SELECT group_concat(id || ' ' || ended || ' ' || coalesce(end_time, '-') || ' ' ||"
                               " lowest_charge, ', ') FROM (SELECT * FROM outages ORDER BY id)"),
              "1 line 1767139260 9100, 2 ongoing - 8400");
    EXPECT_EQ(query_number(path, "SELECT count(*) FROM samples"), 2);
    // What an outage of before kept of its discharge is not known.
    EXPECT_EQ(query_number(path, "SELECT count(*) FROM outages WHERE coalesce(start_charge, end_charge,"
                                 " start_runtime, end_runtime, mean_load, start_battv, end_battv, lowest_battv,"
                                 " mean_temp, cause, low_battery) IS NOT NULL"),
              0);
    EXPECT_EQ(query_number(path, "SELECT count(*) FROM quarters WHERE temp_mean IS NOT NULL"), 0);
    EXPECT_EQ(query_number(path, "SELECT strict FROM pragma_table_list WHERE name = 'outages'"), 1);
    EXPECT_EQ(query_number(path, "SELECT count(*) FROM tests"), 0);
    // The schema itself now refuses what the recorder must never write.
    for (const char *bad : {
             "INSERT INTO outages (host, start_time, ended) VALUES (1, 1767225700, 'ongoing')", // a second one
             "INSERT INTO outages (host, start_time, ended) VALUES (2, 1767225700, 'line')",    // no end
             "INSERT INTO outages (host, start_time, end_time, ended) VALUES (2, 1, 2, 'ongoing')",
             "INSERT INTO outages (host, start_time, end_time, ended) VALUES (2, 1, 2, 'over')",
             "INSERT INTO outages (host, start_time, ended) VALUES ('two', 1, 'ongoing')", // STRICT
         }) {
        sqlite3 *conn = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(conn, bad, nullptr, nullptr, nullptr) & 0xff, SQLITE_CONSTRAINT) << bad;
        sqlite3_close(conn);
    }
    // And the recorder goes on where version 1 left off.
    history_handle writer = open_history(path, HISTORY_WRITE);
    ASSERT_EQ(history_begin(writer.get()), HISTORY_OK);
    EXPECT_EQ(history_close_outage(writer.get(), 1, 1767225700, "line"), HISTORY_OK);
    EXPECT_EQ(history_commit(writer.get()), HISTORY_OK);
}

TEST(Schema, AVersionTwoFileIsMigratedInPlaceAndItsEnergyBeginsUnknown)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    make_from_fixture(path, OHMSENTRY_VERSION2_SQL);
    // A reader takes it as it is: what it has, and no energy.
    {
        history_handle reader = open_history(path, HISTORY_READ);
        history_battery battery;
        EXPECT_EQ(history_host_battery(reader.get(), "ups1", &battery), 1);
        history_energy energy;
        ASSERT_EQ(history_host_energy(reader.get(), "ups1", 1767139200, 1767226200, &energy), HISTORY_OK);
        EXPECT_TRUE(std::isnan(energy.watt_hours));
        EXPECT_EQ(energy.partial, 1);
        double total = -1;
        EXPECT_EQ(history_host_energy_total(reader.get(), "ups1", &total), 0);
    }
    const std::string rows = "SELECT (SELECT count(*) FROM samples) || ' ' || (SELECT count(*) FROM minutes) || ' ' ||"
                             " (SELECT count(*) FROM quarters) || ' ' || (SELECT cause FROM outages) || ' ' ||"
                             " (SELECT result FROM tests) || ' ' || (SELECT basis FROM batteries)";
    const std::string before = query_text(path, rows);
    EXPECT_EQ(before, "2 1 1 Low line voltage OK recording");

    history_handle writer = open_history(path, HISTORY_WRITE);
    EXPECT_EQ(query_number(path, "PRAGMA user_version"), 3);
    EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(path, rows), before);
    // What was recorded before watts has none.
    EXPECT_EQ(query_number(path, "SELECT count(*) FROM samples WHERE watts IS NOT NULL"), 0);
    EXPECT_EQ(query_number(path, "SELECT count(*) FROM quarters WHERE coalesce(energy, energy_s) IS NOT NULL"), 0);
    EXPECT_EQ(query_number(path, "SELECT count(*) FROM minutes WHERE coalesce(energy, energy_s) IS NOT NULL"), 0);
    EXPECT_EQ(query_text(path, "SELECT coalesce(energy_wh, 'null') FROM hosts"), "null");
    // And the recorder goes on, with watts now.
    sample_row next{1767226260, 25, 100, 45, 230};
    next.seconds = 60;
    next.watts = 216.25;
    write_samples(writer.get(), "ups1", {next}, 60);
    double total = 0;
    EXPECT_EQ(history_host_energy_total(writer.get(), "ups1", &total), 1);
    EXPECT_DOUBLE_EQ(total, 216.25 / 60);
}

// The columns a file of version 2 must have are version 2's, not the
// newest version's: one that has a column of a later version is not ours.
TEST(Schema, AVersionTwoFileWithALaterColumnIsRefused)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    make_from_fixture(path, OHMSENTRY_VERSION2_SQL, "ALTER TABLE samples ADD COLUMN watts INTEGER;");
    const std::string before = file_text(path);
    open_result w = try_open(path, HISTORY_WRITE);
    EXPECT_EQ(w.rc, HISTORY_FOREIGN);
    EXPECT_EQ(w.why, path + " is not this program's database (schema version 2, but other columns in table samples);"
                            " it is left as it is");
    EXPECT_EQ(file_text(path), before);
}

// A version-1 file migrated: its transitions gain the mark of their notify
// program, unknown (NULL) for the ones stored before, so none of them is
// told again after the upgrade.
TEST(Schema, TransitionsOfAVersionOneFileAreNotToldAgain)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    make_from_fixture(path, OHMSENTRY_VERSION1_SQL);
    history_handle db = open_history(path, HISTORY_WRITE);
    EXPECT_EQ(query_text(path, "SELECT group_concat(coalesce(started, 'null')) FROM transitions"), "null");
    history_transition waiting[4];
    int count = -1;
    EXPECT_EQ(history_unstarted_transitions(db.get(), waiting, 4, &count), HISTORY_OK);
    EXPECT_EQ(count, 0);
}

// Files that are not this program's, or not of the shape their version
// says: each refused before anything touches it, naming the path and why.
TEST(Schema, AFileThatIsNotOursIsRefusedByteForByte)
{
    temp_dir dir;
    const struct {
        const char *name;
        bool from_version1; // the fixture, then sql
        std::string sql;
        bool reader_refuses; // readers check the owner, not every table
        std::string why;
    } cases[] = {
        {"package.db", false, "CREATE TABLE features (id); PRAGMA application_id = 1196444487;", true,
         "its application_id is 0x47504B47"},
        // Read through SQLite, a WAL-mode file would get a -wal and -shm.
        {"wal.db", false, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); PRAGMA application_id = 1;", true,
         "its application_id is 0x00000001"},
        {"invoices.db", false, "CREATE TABLE invoices (n); CREATE TABLE customers (n);", true,
         "it has no schema version but holds tables: customers, invoices"},
        {"hosts.db", false, "CREATE TABLE hosts (name TEXT); PRAGMA user_version = 1;", false,
         "schema version 1, but no table event_lines"},
        {"more.db", true, "CREATE TABLE invoices (n);", false,
         "schema version 1, but a table invoices of another program"},
        {"column.db", true, "ALTER TABLE hosts ADD COLUMN rack TEXT;", false,
         "schema version 1, but other columns in table hosts"},
    };
    for (const auto &c : cases) {
        const std::string path = dir.file(c.name);
        if (c.from_version1)
            make_from_fixture(path, OHMSENTRY_VERSION1_SQL, c.sql);
        else
            make_database(path, c.sql);
        const std::string before = file_text(path);
        const std::string why = path + " is not this program's database (" + c.why + "); it is left as it is";
        open_result w = try_open(path, HISTORY_WRITE);
        EXPECT_EQ(w.rc, HISTORY_FOREIGN) << c.name;
        EXPECT_EQ(w.why, why);
        open_result r = try_open(path, HISTORY_READ);
        if (c.reader_refuses) {
            EXPECT_EQ(r.rc, HISTORY_FOREIGN) << c.name;
            EXPECT_EQ(r.why, why);
        }
        EXPECT_EQ(file_text(path), before) << c.name;
        EXPECT_FALSE(exists(path + "-wal")) << c.name;
        EXPECT_FALSE(exists(path + "-shm")) << c.name;
    }
}

// A link at the path is followed to its target: the -wal and -shm files
// are made there, and that directory's permissions are the ones checked.
TEST(Schema, ASymbolicLinkIsFollowedAndOneToNothingIsRefused)
{
    temp_dir links, files;
    const std::string link = links.file("history.db"), target = files.file("real.db");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    open_result dangling = try_open(link, HISTORY_WRITE);
    EXPECT_EQ(dangling.rc, HISTORY_ERROR);
    EXPECT_EQ(dangling.why, "cannot use " + link + ": it is a symbolic link to " + target + ", which does not exist");
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(try_open(link, HISTORY_READ).rc, HISTORY_MISSING);

    make_database(target, "CREATE TABLE t (x); DROP TABLE t;");
    if (!running_as_root())
        chmod(links.path().c_str(), 0555); // the link's folder may not be written: no matter
    {
        history_handle writer = open_history(link, HISTORY_WRITE);
        write_samples(writer.get(), "ups1", {{1000, 20, 90, 30, 230}});
    }
    chmod(links.path().c_str(), 0755);
    for (const char *suffix : {"-wal", "-shm"}) {
        EXPECT_TRUE(exists(target + suffix)) << suffix;
        EXPECT_FALSE(exists(link + suffix)) << suffix;
    }
    history_handle reader = open_history(link, HISTORY_READ);
    int interval = 0;
    long long last_cycle = 0;
    EXPECT_EQ(history_recorder_info(reader.get(), &interval, &last_cycle), 1);
    EXPECT_EQ(last_cycle, 1000);
}

TEST(Schema, AWriterTellsWhetherItsPathStillNamesItsFile)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle writer = open_history(path, HISTORY_WRITE);
    EXPECT_EQ(history_file_status(writer.get()), HISTORY_FILE_SAME);
    make_database(dir.file("other.db"), "CREATE TABLE t (x);");
    ASSERT_EQ(rename(dir.file("other.db").c_str(), path.c_str()), 0);
    EXPECT_EQ(history_file_status(writer.get()), HISTORY_FILE_REPLACED);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(history_file_status(writer.get()), HISTORY_FILE_GONE);
}

// The recorder as another user than the one that owns the directory and
// the database: open fails at once, saying why, and writes nothing.
TEST(Schema, AWriterThatMayNotWriteIsToldAtOpen)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    open_history(path, HISTORY_WRITE);
    if (!running_as_root()) {
        chmod(path.c_str(), 0444);
        chmod(dir.path().c_str(), 0555);
    }
    std::string answers = as_other_user([&] {
        return try_open(path, HISTORY_WRITE).why + "\n" + try_open(dir.file("new.db"), HISTORY_WRITE).why;
    });
    EXPECT_EQ(answers, "cannot write " + path + ": Permission denied\ncannot create " + dir.file("new.db") +
                           ": cannot write its directory " + dir.path() + ": Permission denied");
}

// A database the other user may write, beside -wal and -shm files it may
// not (left by a run as another user), or without them in a directory it
// may not write: open names the file it cannot write or make.
TEST(Schema, AWriterThatMayNotWriteTheWalOrShmIsToldAtOpen)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    open_history(path, HISTORY_WRITE);
    if (running_as_root()) {
        passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    } else {
        chmod((path + "-wal").c_str(), 0444);
        chmod((path + "-shm").c_str(), 0444);
        chmod(dir.path().c_str(), 0555);
    }
    auto open_as_other = [&] { return as_other_user([&] { return try_open(path, HISTORY_WRITE).why; }); };
    EXPECT_EQ(open_as_other(), "cannot write " + path + "-wal: Permission denied");
    chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(std::remove((path + "-wal").c_str()), 0);
    ASSERT_EQ(std::remove((path + "-shm").c_str()), 0);
    if (!running_as_root())
        chmod(dir.path().c_str(), 0555);
    EXPECT_EQ(open_as_other(), "cannot create " + path + "-wal: cannot write its directory " + dir.path() +
                                   ": Permission denied");
}

// What a reader of another user sees of a host: the last sample's time and
// charge, and whether it could have written the directory or the -shm.
std::string read_as_other_user(const std::string &dir, const std::string &path)
{
    return as_other_user([&] {
        history_db *db = nullptr;
        char why[HISTORY_ERROR_SIZE];
        if (history_open(path.c_str(), HISTORY_READ, &db, why, sizeof why) != HISTORY_OK)
            return std::string(why);
        auto latest = std::make_unique<history_latest>();
        int interval = 0;
        long long last_cycle = 0;
        std::string out;
        if (history_host_latest(db, "ups1", latest.get()) != 1 ||
            history_recorder_info(db, &interval, &last_cycle) != 1)
            out = history_error(db);
        else
            out = std::to_string(latest->sample.time) + " " + std::to_string(latest->sample.readings.charge_percent) +
                  " " + std::to_string(last_cycle);
        history_close(db);
        bool could_write = access(dir.c_str(), W_OK) == 0 || access((path + "-shm").c_str(), W_OK) == 0;
        return out + (could_write ? " (could write)" : "");
    });
}

TEST(Readers, AReaderThatMayWriteNothingReadsWhatTheWriterCommitted)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle writer = open_history(path, HISTORY_WRITE);
    write_samples(writer.get(), "ups1", {{1000, 20, 90, 30, 230}});
    if (!running_as_root()) {
        for (const char *suffix : {"", "-wal", "-shm"})
            chmod((path + suffix).c_str(), 0444);
        chmod(dir.path().c_str(), 0555);
    }
    // The cycle is still in the -wal file: the reader must read it there.
    EXPECT_EQ(read_as_other_user(dir.path(), path), "1000 90.000000 1000");
    write_samples(writer.get(), "ups1", {{1010, 20, 89, 30, 230}});
    EXPECT_EQ(read_as_other_user(dir.path(), path), "1010 89.000000 1010");
    writer.reset();
    EXPECT_EQ(read_as_other_user(dir.path(), path), "1010 89.000000 1010");
}

// A reader that may create nothing, after an sqlite3 session closed the
// database while the recorder was stopped and so removed its -wal and
// -shm: the reason says what is missing.
TEST(Readers, AReaderWithoutTheWalAndShmSaysTheyAreNeeded)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    {
        history_handle writer = open_history(path, HISTORY_WRITE);
        write_samples(writer.get(), "ups1", {{1000, 20, 90, 30, 230}});
    }
    ASSERT_EQ(std::remove((path + "-wal").c_str()), 0);
    ASSERT_EQ(std::remove((path + "-shm").c_str()), 0);
    if (!running_as_root())
        chmod(dir.path().c_str(), 0555);
    std::string why = read_as_other_user(dir.path(), path);
    chmod(dir.path().c_str(), 0755);
    EXPECT_NE(why.find("(a reader needs " + path + "-wal and " + path + "-shm to exist and be readable)"),
              std::string::npos)
        << why;
}

// A page reads one snapshot: a cycle the writer commits meanwhile shows on
// the next page, not halfway through this one; and inside the writer's own
// transaction the snapshot calls neither begin nor end it.
TEST(Readers, ASnapshotSeesOneCycleUntilItEnds)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle writer = open_history(path, HISTORY_WRITE);
    write_samples(writer.get(), "ups1", {{1000, 20, 90, 30, 230}});
    history_handle reader = open_history(path, HISTORY_READ);
    auto latest = std::make_unique<history_latest>();
    int interval = 0;
    long long last_cycle = 0;
    ASSERT_EQ(history_read_begin(reader.get()), HISTORY_OK);
    ASSERT_EQ(history_recorder_info(reader.get(), &interval, &last_cycle), 1);
    write_samples(writer.get(), "ups1", {{1010, 20, 89, 30, 230}});
    ASSERT_EQ(history_host_latest(reader.get(), "ups1", latest.get()), 1);
    EXPECT_EQ(latest->sample.time, 1000);
    history_read_end(reader.get());
    ASSERT_EQ(history_host_latest(reader.get(), "ups1", latest.get()), 1);
    EXPECT_EQ(latest->sample.time, 1010);

    ASSERT_EQ(history_begin(writer.get()), HISTORY_OK);
    ASSERT_EQ(history_read_begin(writer.get()), HISTORY_OK);
    history_read_end(writer.get());
    EXPECT_EQ(history_commit(writer.get()), HISTORY_OK) << history_error(writer.get());
}

} // namespace
