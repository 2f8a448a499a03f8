// Opening and closing a history database, and what every part of the store
// does with SQLite: prepared statements, errors, readings as columns.
#include "history_internal.h"

#include "text_helpers.h"

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A reader (a page, a scrape) must answer in time: it waits at most this
// long for a lock.  The writer may wait longer, it has a whole interval.
constexpr int READER_BUSY_MS = 100;
constexpr int WRITER_BUSY_MS = 2000;
// The -wal file shrinks back to this after a checkpoint, so a burst of
// writes does not leave it large for good.
constexpr int WAL_SIZE_LIMIT = 4 * 1024 * 1024;
// A database the recorder creates is readable by the web server's user.
constexpr mode_t NEW_DATABASE_MODE = 0644;

int fail_errno(history_db *db, const char *what, const char *name, int error)
{
    return fail_format(db, "%s %s: %s", what, name, std::strerror(error));
}

// The directory part of path ("." for a bare name).
void directory_of(const char *path, char *dir, size_t size)
{
    std::string_view p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos)
        copy_cut(dir, size, ".");
    else
        copy_cut(dir, size, slash == 0 ? std::string_view("/") : p.substr(0, slash));
}

int fail_directory(history_db *db, const char *name, const char *dir, int error)
{
    return fail_format(db, "cannot create %s: cannot write its directory %s: %s", name, dir, std::strerror(error));
}

// SQLite keeps the -wal and -shm files beside the database and makes them
// when they are missing, so each must be a file this process may write, or
// the directory one where it may make it.  Otherwise the first write would
// fail as "attempt to write a readonly database", naming no file: the case
// of files left by another user (a first run as root) or a database moved
// into a directory the recorder may not write.
int check_companions(history_db *db, const char *dir)
{
    for (const char *suffix : {"-wal", "-shm"}) {
        char name[PATH_MAX + 8];
        std::snprintf(name, sizeof name, "%s%s", db->file, suffix);
        if (access(name, F_OK) == 0) {
            if (access(name, R_OK | W_OK) != 0)
                return fail_errno(db, "cannot write", name, errno);
        } else if (access(dir, W_OK | X_OK) != 0) {
            return fail_directory(db, name, dir, errno);
        }
    }
    return HISTORY_OK;
}

// A symbolic link at the path is followed, as SQLite follows it: the file
// it opens, and the -wal and -shm files beside it, are in the target's
// directory, so that is the one whose permissions count.  A link to nothing
// is refused rather than followed into creating a file somewhere else.
int resolve_link(history_db *db)
{
    copy_cut(db->file, sizeof db->file, db->path);
    struct stat st{};
    if (lstat(db->path, &st) != 0 || !S_ISLNK(st.st_mode))
        return HISTORY_OK;
    char resolved[PATH_MAX];
    if (realpath(db->path, resolved) != nullptr) {
        copy_cut(db->file, sizeof db->file, resolved);
        return HISTORY_OK;
    }
    int error = errno;
    char target[PATH_MAX];
    ssize_t len = readlink(db->path, target, sizeof target - 1);
    target[len > 0 ? len : 0] = '\0';
    if (error == ENOENT)
        return fail_format(db, "cannot use %s: it is a symbolic link to %s, which does not exist", db->path,
                           target);
    return fail_errno(db, "cannot follow the symbolic link", db->path, error);
}

// What can be known before SQLite opens the file: that the file and the
// ones SQLite keeps beside it are files this process may write, or that
// their directory is where it may create them.  *created: there was no
// file.
int check_writable(history_db *db, bool *created)
{
    struct stat st{};
    *created = false;
    int rc = resolve_link(db);
    if (rc != HISTORY_OK)
        return rc;
    char dir[PATH_MAX];
    directory_of(db->file, dir, sizeof dir);
    if (stat(db->file, &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail_errno(db, "cannot use", db->path, EINVAL);
        if (access(db->path, R_OK | W_OK) != 0)
            return fail_errno(db, "cannot write", db->path, errno);
        return check_companions(db, dir);
    }
    if (errno != ENOENT)
        return fail_errno(db, "cannot open", db->path, errno);
    if (access(dir, W_OK | X_OK) != 0)
        return fail_directory(db, db->path, dir, errno);
    *created = true;
    return check_companions(db, dir);
}

// The device and inode of the file opened, to tell later whether the path
// still names it.
int remember_file(history_db *db)
{
    struct stat st{};
    if (stat(db->file, &st) != 0)
        return HISTORY_ERROR;
    db->device = st.st_dev;
    db->inode = st.st_ino;
    return HISTORY_OK;
}

int set_wal_mode(history_db *db)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db->conn, "PRAGMA journal_mode = WAL", -1, &s, nullptr) != SQLITE_OK)
        return fail(db, "cannot set WAL mode");
    int rc = sqlite3_step(s);
    bool wal = rc == SQLITE_ROW && std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "wal") == 0;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW)
        return fail(db, "cannot set WAL mode");
    return wal ? HISTORY_OK : fail_text(db, "cannot set WAL mode: the file system does not allow it");
}

// The file's own header, read before SQLite opens it: a file of a WAL-mode
// database gets -wal and -shm files by merely being read through SQLite,
// so one marked as another program's, or of a newer schema, is refused
// from its header alone.  What the header cannot tell (the tables) SQLite
// reads after.
int check_header(history_db *db)
{
    unsigned char header[100];
    int fd = open(db->file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return HISTORY_OK; // none yet, or said by the open that follows
    ssize_t got = pread(fd, header, sizeof header, 0);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0)
        return HISTORY_OK;
    auto big_endian = [&](int at) {
        return static_cast<unsigned>(header[at]) << 24 | static_cast<unsigned>(header[at + 1]) << 16 |
               static_cast<unsigned>(header[at + 2]) << 8 | static_cast<unsigned>(header[at + 3]);
    };
    unsigned version = big_endian(60), id = big_endian(68);
    if (id != 0 && id != HISTORY_APPLICATION_ID)
        return refuse_application(db, id);
    if (version > HISTORY_SCHEMA_VERSION && version <= INT_MAX)
        return refuse_newer(db, static_cast<int>(version));
    return HISTORY_OK;
}

int open_for_writing(history_db *db)
{
    bool created = false;
    int rc = check_writable(db, &created);
    if (rc == HISTORY_OK && !created)
        rc = check_header(db);
    if (rc != HISTORY_OK)
        return rc;
    if (sqlite3_open_v2(db->file, &db->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return fail(db, "cannot open the database");
    // SQLite creates the file with the umask's mode; the readers run as
    // another user.  The -wal and -shm files take the database's mode.
    if (created && chmod(db->file, NEW_DATABASE_MODE) != 0)
        return fail_errno(db, "cannot set the mode of", db->path, errno);
    if (remember_file(db) != HISTORY_OK)
        return fail_errno(db, "cannot open", db->path, errno);
    sqlite3_busy_timeout(db->conn, WRITER_BUSY_MS);
    if (sqlite3_db_readonly(db->conn, "main") == 1)
        return fail_errno(db, "cannot write", db->path, EROFS);
    // The version, the owner and the tables are read before anything is
    // written (switching to WAL already changes the file and makes the
    // -wal and -shm files), so that a file that is not ours, or newer, is
    // refused exactly as it was found.
    int version = 0;
    rc = schema_version(db, &version);
    if (rc == HISTORY_OK && version > HISTORY_SCHEMA_VERSION)
        return refuse_newer(db, version);
    if (rc == HISTORY_OK)
        rc = check_identity(db, version, true);
    if (rc == HISTORY_OK)
        rc = set_wal_mode(db);
    if (rc == HISTORY_OK)
        rc = exec(db, "PRAGMA synchronous = NORMAL", "cannot set synchronous mode");
    if (rc == HISTORY_OK)
        rc = migrate(db);
    if (rc != HISTORY_OK)
        return rc;
    db->version = HISTORY_SCHEMA_VERSION;
    // Readers cannot create the -wal and -shm files (they may not write
    // the directory), so the writer leaves them in place when it closes.
    int persist = 1;
    sqlite3_file_control(db->conn, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    char limit[64];
    std::snprintf(limit, sizeof limit, "PRAGMA journal_size_limit = %d", WAL_SIZE_LIMIT);
    return exec(db, limit, "cannot limit the WAL file");
}

bool companions_readable(const history_db *db)
{
    for (const char *suffix : {"-wal", "-shm"}) {
        char name[PATH_MAX + 8];
        std::snprintf(name, sizeof name, "%s%s", db->file, suffix);
        if (access(name, R_OK) != 0)
            return false;
    }
    return true;
}

int open_for_reading(history_db *db)
{
    resolve_link(db); // a link to nothing is a missing database, below
    struct stat st{};
    if (stat(db->path, &st) != 0) {
        int error = errno;
        fail_errno(db, "cannot open", db->path, error);
        return error == ENOENT ? HISTORY_MISSING : HISTORY_ERROR;
    }
    int rc = check_header(db);
    if (rc != HISTORY_OK)
        return rc;
    if (sqlite3_open_v2(db->path, &db->conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return fail(db, "cannot open the database");
    sqlite3_busy_timeout(db->conn, READER_BUSY_MS);
    int version = 0;
    rc = schema_version(db, &version);
    if (rc != HISTORY_OK) {
        // The one way a readable database fails here that the recorder
        // can prevent: SQLite says "unable to open" or "attempt to write a
        // readonly database", depending on which file it missed.
        int code = sqlite3_errcode(db->conn) & 0xff;
        if (code == SQLITE_CANTOPEN || (code == SQLITE_READONLY && !companions_readable(db)))
            fail_format(db, "cannot read %s: %s (a reader needs %s-wal and %s-shm to exist and be readable)",
                        db->path, sqlite3_errmsg(db->conn), db->path, db->path);
        return rc;
    }
    if (version > HISTORY_SCHEMA_VERSION)
        return refuse_newer(db, version);
    db->version = version;
    rc = check_identity(db, version, false);
    if (rc == HISTORY_OK && version < HISTORY_OLDEST_READ_VERSION)
        return fail_format(db, "%s has schema version %d; this program reads versions %d to %d", db->path,
                           version, HISTORY_OLDEST_READ_VERSION, HISTORY_SCHEMA_VERSION);
    return rc;
}

constexpr double history_readings::*reading_members[READING_COUNT] = {
    &history_readings::load_percent,   &history_readings::charge_percent,
    &history_readings::runtime_minutes, &history_readings::battery_volts,
    &history_readings::line_volts,     &history_readings::output_volts,
    &history_readings::temperature_celsius, &history_readings::line_hertz,
    &history_readings::on_battery_seconds,
};

// Hundredths of anything beyond this are no reading of a UPS and would not
// round into a 64-bit integer safely.
constexpr double READING_LIMIT = 1e15;

} // namespace

sqlite3_stmt *statement(history_db *db, stmt which)
{
    int index = static_cast<int>(which);
    sqlite3_stmt *&s = db->statements[index];
    if (s != nullptr) {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return s;
    }
    if (sqlite3_prepare_v3(db->conn, statement_sql[index], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        fail(db, "cannot prepare a statement");
        s = nullptr;
    }
    return s;
}

int fail(history_db *db, const char *what)
{
    int code = sqlite3_errcode(db->conn) & 0xff;
    std::snprintf(db->error, sizeof db->error, "%s: %s", what, sqlite3_errmsg(db->conn));
    return code == SQLITE_BUSY || code == SQLITE_LOCKED ? HISTORY_BUSY : HISTORY_ERROR;
}

int fail_text(history_db *db, const char *text)
{
    copy_cut(db->error, sizeof db->error, text);
    return HISTORY_ERROR;
}

int fail_format(history_db *db, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(db->error, sizeof db->error, format, args);
    va_end(args);
    return HISTORY_ERROR;
}

void clear_error(history_db *db)
{
    db->error[0] = '\0';
}

int run(history_db *db, sqlite3_stmt *s, const char *what)
{
    if (s == nullptr)
        return HISTORY_ERROR;
    return end_steps(db, s, sqlite3_step(s), what);
}

int end_steps(history_db *db, sqlite3_stmt *s, int rc, const char *what)
{
    int result = rc == SQLITE_ROW || rc == SQLITE_DONE ? HISTORY_OK : fail(db, what);
    sqlite3_reset(s);
    return result;
}

int exec(history_db *db, const char *sql, const char *what)
{
    return sqlite3_exec(db->conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? HISTORY_OK : fail(db, what);
}

sqlite3_stmt *host_statement(history_db *db, stmt which, long long host_id)
{
    sqlite3_stmt *s = statement(db, which);
    if (s != nullptr)
        sqlite3_bind_int64(s, 1, host_id);
    return s;
}

void column_int64(sqlite3_stmt *s, long long *value)
{
    *value = sqlite3_column_int64(s, 0);
}

void bind_reading(sqlite3_stmt *s, int index, double value)
{
    if (std::isfinite(value) && std::fabs(value) < READING_LIMIT)
        sqlite3_bind_int64(s, index, std::llround(value * 100));
    else
        sqlite3_bind_null(s, index);
}

double column_reading(sqlite3_stmt *s, int column)
{
    if (sqlite3_column_type(s, column) == SQLITE_NULL)
        return NAN;
    return sqlite3_column_double(s, column) / 100;
}

void bind_text(sqlite3_stmt *s, int index, std::string_view text)
{
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void column_text(sqlite3_stmt *s, int column, char *dst, size_t size)
{
    const unsigned char *text = sqlite3_column_text(s, column);
    int len = sqlite3_column_bytes(s, column);
    copy_cut(dst, size,
              text == nullptr ? std::string_view{}
                              : std::string_view(reinterpret_cast<const char *>(text), static_cast<size_t>(len)));
}

double *reading_at(history_readings *readings, int index)
{
    return &(readings->*reading_members[index]);
}

double reading_at(const history_readings *readings, int index)
{
    return readings->*reading_members[index];
}

void clear_readings(history_readings *readings)
{
    for (int i = 0; i < READING_COUNT; ++i)
        *reading_at(readings, i) = NAN;
}

void bind_readings(sqlite3_stmt *s, int first, const history_readings *readings, int count)
{
    for (int i = 0; i < count; ++i)
        bind_reading(s, first + i, reading_at(readings, i));
}

void column_readings(sqlite3_stmt *s, int first, history_readings *readings)
{
    for (int i = 0; i < READING_COUNT; ++i)
        *reading_at(readings, i) = column_reading(s, first + i);
}

int find_host(history_db *db, const char *host, long long *id)
{
    sqlite3_stmt *s = statement(db, stmt::host_id);
    if (s != nullptr)
        bind_text(s, 1, host);
    return read_row(db, s, "cannot look the host up", column_int64, id);
}

extern "C" {

int history_open(const char *path, int mode, struct history_db **out, char *why, size_t why_size)
{
    *out = nullptr;
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    history_db *db = new (std::nothrow) history_db{};
    if (db == nullptr) {
        copy_cut(why, why_size, "cannot open the database: out of memory");
        return HISTORY_ERROR;
    }
    int rc = HISTORY_OK;
    if (std::strlen(path) >= sizeof db->path) {
        rc = fail_text(db, "cannot open the database: its path is too long");
    } else {
        copy_cut(db->path, sizeof db->path, path);
        db->mode = mode;
        rc = mode == HISTORY_WRITE ? open_for_writing(db) : open_for_reading(db);
    }
    if (rc != HISTORY_OK) {
        copy_cut(why, why_size, db->error);
        history_close(db);
        return rc;
    }
    db->opened = true;
    *out = db;
    return HISTORY_OK;
}

void history_close(struct history_db *db)
{
    if (db == nullptr)
        return;
    for (sqlite3_stmt *s : db->statements)
        sqlite3_finalize(s);
    // optimize keeps the query plans good as the tables grow (cheap, and it
    // writes only when statistics are due).  The checkpoint empties the
    // -wal file, which closing alone does not do for a database deleted or
    // moved away meanwhile: SQLite then leaves its pages in the -wal at
    // the path, where they would be read as part of the next file there.
    if (db->mode == HISTORY_WRITE && db->opened)
        sqlite3_exec(db->conn, "PRAGMA optimize; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db->conn);
    delete[] db->unwritten;
    delete[] db->discharges;
    delete db;
}

const char *history_error(const struct history_db *db)
{
    return db->error;
}

int history_file_status(const struct history_db *db)
{
    struct stat st{};
    if (stat(db->path, &st) != 0)
        return errno == ENOENT ? HISTORY_FILE_GONE : HISTORY_FILE_SAME;
    return st.st_dev == db->device && st.st_ino == db->inode ? HISTORY_FILE_SAME : HISTORY_FILE_REPLACED;
}

} // extern "C"
