#pragma once

#include "base/outputengine.h"
#include "pipeline/readingoutput.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace tilt::record {

// The readings as CSV rows (readings/csvwriter.h), appended to a file or written to standard
// output for the path "-", through the output engine: a pipe whose reader stalls, or a slow or
// full disk, holds up only the engine's thread.
//
// Each row goes to the system as soon as the thread finds it (no buffering of the C stream on
// a pipe). Rows stay whole: after a short write (a disk that fills), the rest of the row is
// written first when the file takes bytes again, so no row is ever glued onto half of another.
// A write that fails is tried again a second later while rows wait; past kQueueLimit waiting
// rows, the newest are dropped and counted. A pipe whose reader has gone (EPIPE) stops the
// output for the run: said once in problem(), its waiting rows and every later one counted as
// dropped. The header is written when the file is new or empty, and on standard output.
class CsvOutput : public ReadingOutput {
public:
    CsvOutput();
    ~CsvOutput() override;
    CsvOutput(const CsvOutput &) = delete;
    CsvOutput &operator=(const CsvOutput &) = delete;

    // Opens the file (creates it when missing) and starts the thread. False with `error` when
    // it cannot be opened.
    bool open(const QString &path, QString *error);

    QString name() const override { return QStringLiteral("csv"); }
    void take(const Reading &reading) override;
    OutputCounts counts() const override;
    // The file is opened anew by the thread, before its next row; a header goes first when it
    // is empty. Standard output stays as it is.
    void reopen() override;
    void finish(int waitMs) override;

    static constexpr qsizetype kQueueLimit = 100'000;

private:
    class Writer;
    std::unique_ptr<Writer> m_writer;
    std::unique_ptr<OutputEngine<QByteArray>> m_engine;
};

} // namespace tilt::record
