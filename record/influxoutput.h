#pragma once

#include "historian/influxwriter.h"
#include "pipeline/readingoutput.h"

namespace tilt::record {

// The database writer as one of the reading path's outputs. During the run, readings in the
// spool are held: this output sends them itself once the server answers. At the end, what is
// still held is in the spool for the next run: spilled, with the spool folder as the place to
// look.
class InfluxOutput : public ReadingOutput {
public:
    explicit InfluxOutput(historian::InfluxConfig config) : m_spoolDir(config.spoolDir), m_writer(std::move(config)) {}

    bool start(QString *error) { return m_writer.start(error); }
    QString name() const override { return QStringLiteral("database"); }
    void take(const Reading &reading) override { m_writer.take(reading); }
    OutputCounts counts() const override;
    void finish(int waitMs) override { m_writer.stop(waitMs); }

    historian::InfluxWriter::Figures figures() const { return m_writer.figures(); }
    QStringList takeNotes() { return m_writer.takeNotes(); }

private:
    QString m_spoolDir;
    historian::InfluxWriter m_writer;
};

} // namespace tilt::record
