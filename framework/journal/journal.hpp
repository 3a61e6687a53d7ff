#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "framework/common/codes.hpp"
#include "framework/common/uid.hpp"
#include "framework/ipn/catalogue_message.hpp"
#include "framework/journal/journal_record.hpp"

namespace zelto::ipn {
class Server;
}

namespace zelto::database {
class db;
class statement;
}  // namespace zelto::database

namespace zelto {

// The program instance's event log for operators. Any thread writes records without waiting; one
// worker thread stores each in the SQLite table "journal_v5", broadcasts it to the IPN server's
// sessions as topic 44911 and echoes it on the console, and now and then removes this program's
// old dated files from the log folder. The query operations read the table back on the caller's
// thread.
//
// The process has one journal, built by the first call of a static operation, which the static
// operations use. Until initialize() has opened a database every record is dropped; the dashboard
// never initialises it. Tests also build journals of their own, with their own folder, clock and
// connection, and use the member operations.
//
// Nothing here throws into a caller: a log folder that cannot be made and a database that cannot
// be opened are each reported once with a warning block, and records are then dropped or only
// broadcast and echoed.
class journal {
public:
    using clock_source = std::function<std::chrono::system_clock::time_point()>;
    using time_point = std::chrono::system_clock::time_point;

    static inline const std::string DB_TABLE_NAME = "journal_v5";
    static constexpr std::chrono::minutes housekeeping_period{10};
    static constexpr std::chrono::days log_retention{1};

    // A journal record on its way to browsers: the value is the record's JSON array.
    ZELTO_IPN_MESSAGE(44911, IPN_BroadcastJournalEvent, ::zelto::ipn::StringEvent)

    // The filter of the two queries: an SQL condition with one "?" per value, and the values to
    // bind in that order.
    struct RetrieverQuery {
        std::string condition;
        std::vector<std::variant<std::int64_t, std::string>> values;
    };

    // ---- The process's journal ----

    static journal& instance();
    static bool is_initialized();
    // Opens `database_file` (created when missing) as the process's connection, creates the table
    // when it is missing, and from then on stores, broadcasts (through `server` when given; the
    // server must outlive the journal) and echoes records. `application` and `name` choose the log
    // files that housekeeping removes. Returns false, with a warning block, when the database
    // cannot be opened or the journal is initialised already.
    static bool initialize(const std::filesystem::path& database_file, const application& app, const std::string& name,
                           ipn::Server* server = nullptr);

    // Queues a copy of `record`; dropped before initialisation.
    static void write(const JournalRecord& record);
    static void message(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                        const std::string& instance_id);
    static void message_exp(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                            const std::string& instance_id);
    static void warning(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                        const std::string& instance_id);
    static void warning_exp(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                            const std::string& instance_id);
    static void error(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                      const std::string& instance_id);
    static void verbose(const std::string& text, const JournalRecordTopic& topic, const uid& routine_id,
                        const std::string& instance_id);
    // A record of `type` with the time from zelto::clock, the texts and ids given, empty context.
    static JournalRecord make_record(JournalRecordType type, const std::string& text, const JournalRecordTopic& topic,
                                     const uid& routine_id, const std::string& instance_id, bool exp);

    // Returns once every record queued before the call has been handled by the worker; at once
    // when nothing is queued or the worker has ended.
    static void flush_queue();

    // Timestamp at least `from` and earlier than `till`, type among `types`, topic among `topics`
    // (an empty set matches nothing) and, when `search` is not empty, message, context or routine
    // id LIKE "%" + search + "%" (so % and _ in `search` keep their LIKE meaning). Every value is
    // bound, never written into the text.
    static RetrieverQuery construct_retriever_query(const time_point& from, const time_point& till,
                                                    const std::set<JournalRecordType>& types,
                                                    const std::set<JournalRecordTopic>& topics,
                                                    const std::string& search);
    // The count of matching records; 0 when the query fails.
    static int get_record_count(const time_point& from, const time_point& till,
                                const std::set<JournalRecordType>& types, const std::set<JournalRecordTopic>& topics,
                                const std::string& search);
    // Matching records in ascending time (then id) order, skipping `offset` and at most `count` of
    // them (a negative offset counts as 0, a count below 1 gives none). On a failed query, the
    // records read until then.
    static std::vector<JournalRecord> get_journal_page(const int& offset, const int& count, const time_point& from,
                                                       const time_point& till, const std::set<JournalRecordType>& types,
                                                       const std::set<JournalRecordTopic>& topics,
                                                       const std::string& search);
    // Deletes the records from `from` to `till`, both included. Returns the library's result code
    // (SQLITE_DONE on success; SQLITE_MISUSE before initialisation).
    static int remove(const time_point& from, const time_point& till);
    // Flushes the queue, then gives every record of `routine_id` the topic `topic`.
    static void retag_records(const JournalRecordTopic& topic, const uid& routine_id);

    // Markup of message texts.
    static std::string decorate_entity(const std::string& a, const std::string& b);  // "[=a|b=]"
    static std::string decorate_symbol(const std::string& s);                        // "[%s%]"
    static std::string decorate_positive(const std::string& s);                      // "{+s+}"
    static std::string decorate_negative(const std::string& s);                      // "{-s-}"

    // The console line of a record: "[[" + instance id + "]] " + message, or the message alone.
    static std::string echo_line(const JournalRecord& record);

    // ---- One journal ----

    // Creates `log_folder` with its parents (a failure is one warning block) and starts the
    // worker. `now` gives the time for housekeeping (zelto::clock when empty). The journal uses
    // `connection` when given (it must outlive the journal), else a connection of its own.
    explicit journal(std::filesystem::path log_folder, clock_source now = {}, database::db* connection = nullptr);
    // Stops the worker: the records queued are handled first, housekeeping included when due.
    ~journal();
    journal(const journal&) = delete;
    journal& operator=(const journal&) = delete;

    // initialize() on this journal. When its connection is open already, that connection is
    // used and `database_file` is not opened.
    bool open(const std::filesystem::path& database_file, const application& app, const std::string& name,
              ipn::Server* server = nullptr);
    bool initialized() const { return initialized_.load(); }
    void add(const JournalRecord& record);
    void flush();
    std::size_t queue_size() const;
    int count_records(const time_point& from, const time_point& till, const std::set<JournalRecordType>& types,
                      const std::set<JournalRecordTopic>& topics, const std::string& search);
    std::vector<JournalRecord> read_page(int offset, int count, const time_point& from, const time_point& till,
                                         const std::set<JournalRecordType>& types,
                                         const std::set<JournalRecordTopic>& topics, const std::string& search);
    int remove_records(const time_point& from, const time_point& till);
    void retag(const JournalRecordTopic& topic, const uid& routine_id);
    // Called once by open(), before any record is taken: creates the table when it is missing
    // and prepares the insert and delete statements. A
    // statement that cannot be prepared is reported once; without it records are not stored
    // (the insert) or remove_records fails (the delete).
    void on_database_init();
    // Stops and joins the worker (see the destructor). Later records are dropped.
    void stop();
    const std::filesystem::path& log_folder() const { return log_folder_; }

private:
    void work();
    void handle(const JournalRecord& record);
    void store(const JournalRecord& record);
    void housekeep_when_due(const application& app, const std::string& name);

    const std::filesystem::path log_folder_;
    const clock_source clock_;
    std::unique_ptr<database::db> own_connection_;
    database::db* db_;
    // Prepared by on_database_init(); each has its own lock.
    std::unique_ptr<database::statement> insert_stmt_;
    std::unique_ptr<database::statement> delete_stmt_;

    std::atomic<bool> initialized_{false};
    std::atomic<ipn::Server*> server_{nullptr};
    std::mutex open_mutex_;  // one initialisation at a time

    // Guards everything below it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // a record or a stop for the worker
    std::condition_variable handled_;  // a record handled, or the worker ended
    std::deque<JournalRecord> queue_;
    bool running_ = true;
    bool worker_ended_ = false;
    std::uint64_t queued_total_ = 0;
    std::uint64_t handled_total_ = 0;
    application application_ = application::NONE;
    std::string name_;

    time_point next_housekeeping_;  // the worker's own
    std::thread worker_;
    std::thread::id worker_id_;
};

}  // namespace zelto
