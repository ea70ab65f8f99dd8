#pragma once

#include "historian/influxwriter.h"
#include "pipeline/readingoutput.h"

namespace tilt::record {

// The database writer as one of the reading path's outputs, with the output engine's counts:
// readings in the spool are spilled, during the run (the writer sends them first once the
// server answers) and at the end (for the next run), with the spool folder as the place to look.
class InfluxOutput : public ReadingOutput {
public:
    explicit InfluxOutput(historian::InfluxConfig config) : m_writer(std::move(config)) {}

    bool start(QString *error) { return m_writer.start(error); }
    QString name() const override { return QStringLiteral("database"); }
    void take(const Reading &reading) override { m_writer.take(reading); }
    OutputCounts counts() const override { return m_writer.counts(); }
    void finish(int waitMs) override { m_writer.stop(waitMs); }

    historian::InfluxWriter::Figures figures() const { return m_writer.figures(); }
    QStringList takeNotes() { return m_writer.takeNotes(); }

private:
    historian::InfluxWriter m_writer;
};

} // namespace tilt::record
