// Cost of keeping a recorded series in the project store: one hour of one
// channel at 1000 Hz saved as a data pool and loaded back, against writing
// and reading the same bytes as one blob with a prepared statement.
#include "database/DataPool.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// 3600 × 1000 = 3.6 M points, one hour at 1000 Hz.
constexpr std::size_t kPoints = 3600 * 1000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same bytes through SQLite alone: insert, select, delete.
class PlainBlob {
public:
    // Opens a new database file at path and creates the table, throwing if either step fails.
    explicit PlainBlob(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK ||
            sqlite3_exec(m_db, "create table blobs (id integer primary key, data blob);", nullptr, nullptr,
                         nullptr) != SQLITE_OK)
            throw std::runtime_error("plain blob database");
        // Both statements are prepared once and reused by every write and read through bind, step
        // and reset.
        sqlite3_prepare_v2(m_db, "insert into blobs (data) values (?);", -1, &m_insert, nullptr);
        sqlite3_prepare_v2(m_db, "select data from blobs where id=?;", -1, &m_select, nullptr);
    }
    ~PlainBlob()
    {
        sqlite3_finalize(m_insert);
        sqlite3_finalize(m_select);
        sqlite3_close(m_db);
    }

    sqlite3_int64 write(const std::vector<char>& bytes)
    {
        // SQLITE_STATIC means SQLite uses the caller's buffer without copying it. The vector
        // outlives the step, since it is borrowed for the whole call.
        sqlite3_bind_blob(m_insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        sqlite3_step(m_insert);
        // The reset readies the statement for the next write. The returned rowid identifies the
        // row just inserted, for read and remove.
        sqlite3_reset(m_insert);
        return sqlite3_last_insert_rowid(m_db);
    }
    // Returns an empty vector when no row has the id. The bytes are copied before the reset,
    // because the column pointer is valid only until then.
    std::vector<char> read(sqlite3_int64 id)
    {
        sqlite3_bind_int64(m_select, 1, id);
        std::vector<char> bytes;
        if (sqlite3_step(m_select) == SQLITE_ROW) {
            const char* data = static_cast<const char*>(sqlite3_column_blob(m_select, 0));
            bytes.assign(data, data + sqlite3_column_bytes(m_select, 0));
        }
        sqlite3_reset(m_select);
        return bytes;
    }
    void remove(sqlite3_int64 id)
    {
        sqlite3_exec(m_db, ("delete from blobs where id=" + std::to_string(id) + ";").c_str(), nullptr, nullptr,
                     nullptr);
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_select = nullptr;
};

// Time per save and load of the series through the store; the counter
// "store/plainBlob" is the store's time over the plain blob's.
void BM_DataPoolSaveLoad(benchmark::State& state)
{
    testsupport::TempDir dir;
    SQLiteDatabase db;
    if (!teststore::openCheap(db, (dir.path() / "Ondara.db").string())) {
        state.SkipWithError("store not opened");
        return;
    }
    PlainBlob plain((dir.path() / "plain.db").string());

    // x counts milliseconds in seconds. y is a sawtooth from 0 to 9.99 that repeats every 1000
    // points.
    std::vector<float> x(kPoints), y(kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) {
        x[i] = static_cast<float>(i) * 0.001f;
        y[i] = static_cast<float>(i % 1000) * 0.01f;
    }
    database::DataPool pool;
    pool.setFileType(database::kFileDataPool);
    pool.setSamples(x, y);
    std::vector<char> bytes;
    {
        // The block returned by getData is owned here through unique_ptr, so the plain side stores
        // exactly the bytes of the pool's own data.
        std::unique_ptr<const char[]> block(pool.getData());
        bytes.assign(block.get(), block.get() + pool.getDataLength());
    }

    double storeSeconds = 0;
    double plainSeconds = 0;
    for (auto _ : state) {
        const auto storeStart = Clock::now();
        // The id and modified flag are reset each pass. After saveFile, getId gives the id that
        // loadFile and deleteFile use.
        pool.setId(-1);
        pool.setModified(true);
        if (!db.saveFile(pool)) {
            state.SkipWithError("save failed");
            break;
        }
        auto loaded = db.loadFile(pool.getId());
        std::vector<float> loadedX, loadedY;
        // The loaded file is cast to DataPool to read its samples back, so the load includes
        // decoding the series.
        static_cast<database::DataPool&>(*loaded).getSamples(loadedX, loadedY);
        benchmark::DoNotOptimize(loadedY.data());
        storeSeconds += secondsSince(storeStart);

        state.PauseTiming();
        // The store record is deleted while timing is paused, so each pass starts from the same
        // store contents and the delete is not counted.
        db.deleteFile(pool.getId());
        // The plain side runs on its own clock, independent of the paused benchmark timer.
        const auto plainStart = Clock::now();
        const auto id = plain.write(bytes);
        auto back = plain.read(id);
        benchmark::DoNotOptimize(back.data());
        plainSeconds += secondsSince(plainStart);
        plain.remove(id);
        state.ResumeTiming();
    }
    state.counters["points"] = static_cast<double>(kPoints);
    if (plainSeconds > 0)
        state.counters["store/plainBlob"] = storeSeconds / plainSeconds;
}
BENCHMARK(BM_DataPoolSaveLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
