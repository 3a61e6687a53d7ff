/*
 * Collects journal records from any thread into a queue that one worker thread drains: for each
 * record it inserts a row into an SQLite table, broadcasts the record to the attached IPN server
 * and echoes it to the console, then runs log-file housekeeping when that is due. Records are
 * dropped until open succeeds; open marks the connection initialised, switches it to WAL, creates
 * the table and prepares the shared insert and delete statements before it publishes initialized_.
 * flush waits by comparing a count of queued records with a count of handled ones. Reads build a
 * WHERE clause with placeholders plus a list of values that are bound in the same order.
 */
#include "framework/journal/journal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "framework/common/clock.hpp"
#include "framework/common/console.hpp"
#include "framework/common/paths.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/journal/db.hpp"
#include "framework/journal/log_housekeeping.hpp"
#include "framework/journal/statement.hpp"

namespace zelto {

namespace {

// The table's name as an SQL identifier.
const std::string& table() {
    static const std::string quoted = "\"" + journal::DB_TABLE_NAME + "\"";
    return quoted;
}

std::int64_t to_ms(const journal::time_point& t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A stored time, held to what the clock can represent.
journal::time_point from_ms(std::int64_t ms) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // The stored milliseconds are kept one millisecond inside each end of the clock's range, so
    // converting them back cannot overflow; a row holding the largest int64 becomes high - 1.
    constexpr auto low = duration_cast<milliseconds>(journal::time_point::min().time_since_epoch()).count();
    constexpr auto high = duration_cast<milliseconds>(journal::time_point::max().time_since_epoch()).count();
    return journal::time_point{std::chrono::duration_cast<journal::time_point::duration>(
        milliseconds{std::clamp<std::int64_t>(ms, low + 1, high - 1)})};
}

// Runs `action`; whatever it throws is reported with the console's exception block.
template <typename F>
void reporting(const std::string& where, F&& action) {
    // Each failure is caught and printed, never rethrown, so one failing step in handle does not
    // skip the ones after it.
    try {
        action();
    } catch (const zelto::exception& e) {
        console::exception(e, where);
    } catch (const std::exception& e) {
        console::exception(e, where);
    } catch (...) {
        // An object that is not an exception is wrapped so the same report can print it.
        console::exception(std::runtime_error("An object that is not an exception was thrown"), where);
    }
}

void bind_all(database::statement& s, const journal::RetrieverQuery& query) {
    // SQLite parameter indexes start at 1, and values are bound in the order their placeholders
    // were appended to the condition.
    int index = 1;
    for (const auto& value : query.values) {
        // std::visit picks the bind overload for whichever alternative the value holds.
        std::visit([&](const auto& v) { s.bind(index, v); }, value);
        ++index;
    }
}

}  // namespace

// ---- The process's journal ----

journal& journal::instance() {
    // The process's journal uses the default clock and the process-wide connection; it is built on
    // first use.
    static journal process_journal(paths::log_dir(), {}, &database::db::instance());
    return process_journal;
}

bool journal::is_initialized() { return instance().initialized(); }

bool journal::initialize(const std::filesystem::path& database_file, const application& app, const std::string& name,
                         ipn::Server* server) {
    // Returns false when the journal is initialised already or its database cannot be opened.
    return instance().open(database_file, app, name, server);
}

void journal::write(const JournalRecord& record) { instance().add(record); }

JournalRecord journal::make_record(JournalRecordType type, const std::string& text, const JournalRecordTopic& topic,
                                   const uid& routine_id, const std::string& instance_id, bool exp) {
    JournalRecord record;
    record.type = type;
    // The time is taken when the record is made, so a record keeps it while it waits in the queue.
    record.timestamp = clock::now();
    record.routine_id = routine_id;
    record.topic = topic;
    record.instance_id = instance_id;
    record.message = text;
    record.exp = exp;
    return record;
}

void journal::message(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                      const std::string& instance_id) {
    // Before initialisation the record is not even built.
    if (!is_initialized()) return;
    write(make_record(JournalRecordType::MESSAGE, text, topic, routine_id, instance_id, false));
}

void journal::message_exp(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                          const std::string& instance_id) {
    if (!is_initialized()) return;
    write(make_record(JournalRecordType::MESSAGE, text, topic, routine_id, instance_id, true));
}

void journal::warning(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                      const std::string& instance_id) {
    if (!is_initialized()) return;
    write(make_record(JournalRecordType::WARNING, text, topic, routine_id, instance_id, false));
}

void journal::warning_exp(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                          const std::string& instance_id) {
    if (!is_initialized()) return;
    write(make_record(JournalRecordType::WARNING, text, topic, routine_id, instance_id, true));
}

void journal::error(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                    const std::string& instance_id) {
    if (!is_initialized()) return;
    write(make_record(JournalRecordType::ERROR, text, topic, routine_id, instance_id, false));
}

void journal::verbose(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                      const std::string& instance_id) {
    if (!is_initialized()) return;
    write(make_record(JournalRecordType::VERBOSE, text, topic, routine_id, instance_id, false));
}

void journal::flush_queue() { instance().flush(); }

journal::RetrieverQuery journal::construct_retriever_query(const time_point& from, const time_point& till,
                                                           const std::set<JournalRecordType>& types,
                                                           const std::set<JournalRecordTopic>& topics,
                                                           const std::string& search) {
    RetrieverQuery query;
    // from is inclusive and till exclusive.
    query.condition = "\"timestamp\" >= ? AND \"timestamp\" < ?";
    query.values.emplace_back(to_ms(from));
    query.values.emplace_back(to_ms(till));

    // Example: types {MESSAGE, ERROR}, no topics and search "abc" give " AND \"type\" IN (?, ?)
    // AND 0 AND (...)" with the values from, till, both type numbers and "%abc%" three times.
    const auto one_of = [&query](const char* column, const auto& set) {
        // An empty set matches nothing: "AND 0" makes the whole condition false, so counts come
        // out 0 and pages empty.
        if (set.empty()) {
            query.condition += " AND 0";
            return;
        }
        query.condition += std::string(" AND \"") + column + "\" IN (";
        bool first = true;
        for (const auto value : set) {
            query.condition += first ? "?" : ", ?";
            first = false;
            // The enum's number, the same form store writes into the column.
            query.values.emplace_back(static_cast<std::int64_t>(value));
        }
        query.condition += ")";
    };
    one_of("type", types);
    one_of("topic", topics);

    if (!search.empty()) {
        query.condition += " AND (\"message\" LIKE ? OR \"context\" LIKE ? OR \"routine_id\" LIKE ?)";
        // Wrapped in % so the text matches anywhere in the column; SQLite's LIKE ignores the case
        // of ASCII letters.
        const std::string pattern = "%" + search + "%";
        for (int i = 0; i < 3; ++i) query.values.emplace_back(pattern);
    }
    return query;
}

int journal::get_record_count(const time_point& from, const time_point& till, const std::set<JournalRecordType>& types,
                              const std::set<JournalRecordTopic>& topics, const std::string& search) {
    return instance().count_records(from, till, types, topics, search);
}

std::vector<JournalRecord> journal::get_journal_page(const int& offset, const int& count, const time_point& from,
                                                     const time_point& till, const std::set<JournalRecordType>& types,
                                                     const std::set<JournalRecordTopic>& topics,
                                                     const std::string& search) {
    return instance().read_page(offset, count, from, till, types, topics, search);
}

int journal::remove(const time_point& from, const time_point& till) { return instance().remove_records(from, till); }

void journal::retag_records(const JournalRecordTopic& topic, const uid& routine_id) {
    instance().retag(topic, routine_id);
}

// Wraps text in markers, for example decorate_entity("a", "b") gives "[=a|b=]".
std::string journal::decorate_entity(const std::string& a, const std::string& b) { return "[=" + a + "|" + b + "=]"; }
std::string journal::decorate_symbol(const std::string& s) { return "[%" + s + "%]"; }
std::string journal::decorate_positive(const std::string& s) { return "{+" + s + "+}"; }
std::string journal::decorate_negative(const std::string& s) { return "{-" + s + "-}"; }

std::string journal::echo_line(const JournalRecord& record) {
    // Otherwise the instance id leads the line, as "[[id]] message".
    if (record.instance_id.empty()) return record.message;
    return "[[" + record.instance_id + "]] " + record.message;
}

// ---- One journal ----

journal::journal(std::filesystem::path log_folder, clock_source now, database::db* connection)
    : log_folder_(std::move(log_folder)),
      clock_(now ? std::move(now) : clock_source([] { return clock::now(); })),
      own_connection_(connection == nullptr ? std::make_unique<database::db>() : nullptr),
      db_(connection == nullptr ? own_connection_.get() : connection) {
    // Housekeeping is due at once, on the worker's first pass.
    next_housekeeping_ = clock_();
    std::error_code ec;
    // The error_code form does not throw, so a missing folder is only reported and construction
    // goes on.
    std::filesystem::create_directories(log_folder_, ec);
    if (ec) {
        console::warning("The log folder \"" + log_folder_.string() + "\" cannot be created: " + ec.message() +
                             "\rOld log files are not removed while it is missing.",
                         "zelto::journal::journal()");
    }
    try {
        // Started last, in the body, because work() uses the members set above; the id lets stop
        // and flush recognise a call made on the worker itself.
        worker_ = std::thread([this] { work(); });
        worker_id_ = worker_.get_id();
    } catch (const std::exception& e) {
        {
            // With no worker, running_ = false makes add drop records, and worker_ended_ = true
            // makes flush return at once.
            std::lock_guard lock(mutex_);
            running_ = false;
            worker_ended_ = true;
        }
        console::warning(std::string("The journal's worker thread cannot be started: ") + e.what() +
                             "\rJournal records are dropped.",
                         "zelto::journal::journal()");
    }
}

journal::~journal() { stop(); }

void journal::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the worker's wait predicate cannot miss it between its check and
        // its sleep.
        running_ = false;
    }
    wake_.notify_all();
    // Not joined from the worker itself, which cannot wait for its own end.
    if (worker_.joinable() && std::this_thread::get_id() != worker_id_) worker_.join();
}

bool journal::open(const std::filesystem::path& database_file, const application& app, const std::string& name,
                   ipn::Server* server) {
    static const std::string where = "zelto::journal::initialize()";
    // Serialises concurrent initialisations so only one of them opens the database and prepares
    // the statements.
    std::lock_guard once(open_mutex_);
    if (initialized_.load()) {
        console::warning("The journal is initialised already; \"" + database_file.string() + "\" is not opened.",
                         where);
        return false;
    }
    std::string error_text;
    // A connection that is open already, such as one passed in open, is used as it is.
    if (db_->connection() == nullptr && db_->open(database_file, error_text) != SQLITE_OK) {
        console::warning("The journal database \"" + database_file.string() + "\" cannot be opened: " + error_text +
                             "\rJournal records are dropped.",
                         where);
        return false;
    }
    db_->mark_initialized();
    // A commit waits for the disk only at checkpoints, not once per record, so the worker keeps
    // up with bursts; a power cut may cost the last records, never the file. Where the file
    // system cannot share memory for WAL the database stays in its rollback mode.
    db_->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error_text);
    // The table and statements are ready, and the server is stored, before initialized_ is set, so
    // the first record add accepts can be stored and broadcast.
    on_database_init();
    {
        std::lock_guard lock(mutex_);
        application_ = app;
        name_ = name;
    }
    server_.store(server);
    initialized_.store(true);
    return true;
}

void journal::on_database_init() {
    static const std::string where = "zelto::journal::on_database_init()";
    // A failure here is printed, not thrown; a missing statement disables storing or removing
    // only.
    reporting(where, [&] {
        std::string ignored;
        // An existing table is kept as it is; AUTOINCREMENT keeps ids of removed rows from being
        // used again.
        db_->execute("CREATE TABLE IF NOT EXISTS " + table() +
                         " (\"id\" INTEGER NOT NULL UNIQUE, \"timestamp\" INTEGER NOT NULL, \"type\" INTEGER NOT NULL,"
                         " \"topic\" INTEGER NOT NULL, \"instance_id\" TEXT, \"routine_id\" TEXT, \"context\" TEXT,"
                         " \"message\" TEXT, PRIMARY KEY(\"id\" AUTOINCREMENT))",
                     ignored);

        std::string error_text;
        insert_stmt_ = db_->make_statement("INSERT INTO " + table() +
                                               " (\"timestamp\", \"type\", \"topic\", \"routine_id\", \"context\","
                                               " \"message\", \"instance_id\") VALUES (:timestamp, :type, :topic,"
                                               " :routine_id, :context, :message, :instance_id)",
                                           error_text);
        if (!insert_stmt_) {
            console::warning("The journal cannot prepare its insert statement: " + error_text +
                                 "\rJournal records are broadcast and echoed but not stored.",
                             where);
        }
        error_text.clear();
        delete_stmt_ = db_->make_statement("DELETE FROM " + table() +
                                               " WHERE \"timestamp\" >= :timestamp_from"
                                               " AND \"timestamp\" <= :timestamp_till",
                                           error_text);
        if (!delete_stmt_) {
            console::warning("The journal cannot prepare its delete statement: " + error_text +
                                 "\rJournal records cannot be removed.",
                             where);
        }
    });
}

void journal::add(const JournalRecord& record) {
    if (!initialized_.load()) return;
    // Copied before the lock is taken, so the copy does not lengthen the time other threads wait.
    JournalRecord copy(record);
    {
        std::lock_guard lock(mutex_);
        // After stop, records are dropped.
        if (!running_) return;
        queue_.push_back(std::move(copy));
        // Counts every record ever queued; flush waits for handled_total_ to reach it.
        ++queued_total_;
    }
    wake_.notify_one();
}

void journal::flush() {
    std::unique_lock lock(mutex_);
    // On the worker it would wait for itself, so it returns at once.
    if (std::this_thread::get_id() == worker_id_) return;
    // Only records queued before the call are waited for: with 10 queued at the call, it returns
    // once 10 are handled, even if 12 are queued by then.
    const auto target = queued_total_;
    handled_.wait(lock, [&] { return handled_total_ >= target || worker_ended_; });
}

std::size_t journal::queue_size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void journal::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return !queue_.empty() || !running_; });
        while (!queue_.empty()) {
            const JournalRecord record = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked while the record is stored and broadcast, so threads that add records are
            // not held up by the disk or the network.
            lock.unlock();
            handle(record);
            lock.lock();
            // Counted after handling, so flush returns only once the record has been stored,
            // broadcast and echoed.
            ++handled_total_;
            handled_.notify_all();
        }
        // Copied under the lock because open writes these fields from another thread.
        const auto app = application_;
        const auto name = name_;
        lock.unlock();
        // Runs after each drained batch and on the wake for stop; the function itself checks
        // whether it is due.
        housekeep_when_due(app, name);
        lock.lock();
        // A record queued just before the stop is still handled.
        if (!running_ && queue_.empty()) break;
    }
    worker_ended_ = true;
    handled_.notify_all();
}

void journal::handle(const JournalRecord& record) {
    static const std::string where = "zelto::journal::worker()";
    // Three separate blocks, so a failed insert still lets the record be broadcast and echoed.
    reporting(where, [&] { store(record); });
    reporting(where, [&] {
        auto* server = server_.load();
        if (server != nullptr) server->broadcast(IPN_BroadcastJournalEvent(record.dumpJson(-1)).raw_event());
    });
    reporting(where, [&] { console::log(echo_line(record)); });
}

void journal::store(const JournalRecord& record) {
    if (!insert_stmt_) return;
    auto& s = *insert_stmt_;
    // The insert statement is shared, so its mutex keeps one record's binds and step together.
    std::lock_guard lock(s.mutex());
    // Clears whatever the statement was left in before the values are bound.
    s.reset();
    s.bind(":timestamp", record.timestamp_ms());
    s.bind(":type", static_cast<std::int64_t>(record.type));
    s.bind(":topic", static_cast<std::int64_t>(record.topic));
    s.bind(":routine_id", record.routine_id.as_string());
    s.bind(":context", record.context);
    s.bind(":instance_id", record.instance_id);
    s.bind(":message", record.message);
    // A failed insert loses the record from the table only; it is still broadcast and echoed.
    s.step();
    // Reset again, so the statement holds no finished step until the next record.
    s.reset();
}

void journal::housekeep_when_due(const application& app, const std::string& name) {
    const auto now = clock_();
    // next_housekeeping_ is used on the worker thread only, after the constructor sets it.
    if (next_housekeeping_ > now) return;
    LogHousekeeping::run(log_folder_, now, application_helper::code_to_str(app, true), name, log_retention);
    // The next run is one period after this one started.
    next_housekeeping_ = now + housekeeping_period;
}

int journal::count_records(const time_point& from, const time_point& till, const std::set<JournalRecordType>& types,
                           const std::set<JournalRecordTopic>& topics, const std::string& search) {
    if (!initialized_.load()) return 0;
    try {
        const auto query = construct_retriever_query(from, till, types, topics, search);
        std::string error_text;
        // Prepared each time, because the condition depends on the filters.
        const auto s = db_->make_statement("SELECT COUNT(*) FROM " + table() + " WHERE " + query.condition, error_text);
        if (!s) return 0;
        bind_all(*s, query);
        // Any exception, NOT_INITIALISED included, and any failure to prepare or step give 0.
        if (s->step() != SQLITE_ROW) return 0;
        const auto n = s->column_int64(0);
        // A count above INT_MAX is reported as INT_MAX.
        return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<JournalRecord> journal::read_page(int offset, int count, const time_point& from, const time_point& till,
                                              const std::set<JournalRecordType>& types,
                                              const std::set<JournalRecordTopic>& topics, const std::string& search) {
    std::vector<JournalRecord> records;
    if (!initialized_.load() || count < 1) return records;
    try {
        auto query = construct_retriever_query(from, till, types, topics, search);
        // LIMIT and OFFSET come after the condition's values, matching their placeholders at the
        // end of the SQL; a negative offset counts as 0.
        query.values.emplace_back(static_cast<std::int64_t>(count));
        query.values.emplace_back(static_cast<std::int64_t>(offset < 0 ? 0 : offset));
        std::string error_text;
        const auto s = db_->make_statement(
            "SELECT \"id\", \"timestamp\", \"type\", \"topic\", \"instance_id\", \"routine_id\", \"context\","
            " \"message\" FROM " +
                table() + " WHERE " + query.condition + " ORDER BY \"timestamp\" ASC, \"id\" ASC LIMIT ? OFFSET ?",
            error_text);
        if (!s) return records;
        bind_all(*s, query);
        while (s->step() == SQLITE_ROW) {
            JournalRecord record;
            record.id = static_cast<std::uint64_t>(s->column_int64(0));
            record.timestamp = from_ms(s->column_int64(1));
            record.type = static_cast<JournalRecordType>(s->column_int64(2));
            record.topic = static_cast<JournalRecordTopic>(s->column_int64(3));
            record.instance_id = s->column_text(4);
            try {
                // A routine_id text that is not an identifier is read as uid(0).
                record.routine_id = uid(s->column_text(5));
            } catch (const std::exception&) {
                record.routine_id = uid(0UL);  // not an identifier
            }
            record.context = s->column_text(6);
            record.message = s->column_text(7);
            records.push_back(std::move(record));
        }
    } catch (const std::exception&) {
        // The records read so far.
    }
    return records;
}

int journal::remove_records(const time_point& from, const time_point& till) {
    // SQLITE_MISUSE before initialisation or without a delete statement; otherwise the step's
    // code, SQLITE_DONE when the delete went through.
    if (!initialized_.load() || !delete_stmt_) return SQLITE_MISUSE;
    auto& s = *delete_stmt_;
    std::lock_guard lock(s.mutex());
    s.reset();
    // Both ends are inclusive here: a row stamped exactly at till is removed.
    s.bind(":timestamp_from", to_ms(from));
    s.bind(":timestamp_till", to_ms(till));
    const int rc = s.step();
    s.reset();
    return rc;
}

void journal::retag(const JournalRecordTopic& topic, const uid& routine_id) {
    // Records already queued are stored first, so rows of that routine still waiting in the queue
    // are retagged too.
    flush();
    if (!initialized_.load()) return;
    try {
        std::string error_text;
        const auto s =
            db_->make_statement("UPDATE " + table() + " SET \"topic\" = :topic WHERE \"routine_id\" = :routine_id",
                                error_text);
        if (!s) return;
        s->bind(":topic", static_cast<std::int64_t>(topic));
        s->bind(":routine_id", routine_id.as_string());
        // The step's result is not checked, and any exception ends the call silently.
        s->step();
    } catch (const std::exception&) {
    }
}

}  // namespace zelto
