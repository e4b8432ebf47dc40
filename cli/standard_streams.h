// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Standard input and output as the converter's "-". Both conversions read and write files by
// name, at offsets and more than once, which a pipe cannot give. So standard input is first held
// in an unnamed temporary file (or used as it is when it already is a regular file), and a result
// for standard output is made complete in an unnamed temporary file and then copied out, so that
// not even a kill leaves anything behind. The temporary folder is TMPDIR, or /tmp when it is
// unset. Memory stays one buffer of copying
// whatever the size of the stream; the disk holds what the stream really carries.

#include "engine/atomic_file.h"
#include "engine/result.h"

#include <string>

namespace cli {

// How messages name the two streams.
constexpr const char *standardInputText = "standard input";
constexpr const char *standardOutputText = "standard output";

// Standard input, readable by name as a regular file.
class HeldInput
{
public:
    // Takes standard input: a regular file (a shell's "< voice.wav") is used as it is, anything
    // else is read to its end into an unnamed file in the temporary folder. Fails, with a message
    // naming standard input, when it is a terminal, when it cannot be read, or when the temporary
    // folder cannot hold it (`cannot hold standard input in "/tmp": No space left on device`).
    static engine::Result<HeldInput> hold();

    // A path that opens the held bytes: "/proc/self/fd/N".
    const std::string &path() const { return m_path; }

private:
    HeldInput() = default;

    engine::FileDescriptor m_file;
    std::string m_path;
};

// A result on its way to standard output, held in an unnamed file that vanishes with the process.
// Only one exists at a time.
class PendingOutput
{
public:
    // Makes the unnamed file in the temporary folder for a result named `name`, whose extension
    // chooses the result's container. Fails when standard output is a terminal, which sound would
    // garble, or when the file cannot be made.
    static engine::Result<PendingOutput> create(const std::string &name);

    // The result's name: it only chooses the container and names the result in messages.
    const std::string &path() const { return m_path; }
    // The empty file the conversion writes the result into (convert::FileConversion's
    // outputDescriptor).
    int fd() const { return m_file.get(); }

    // Copies the written result to standard output. Fails with `cannot write standard output:
    // <system reason>`.
    engine::Result<void> send();

private:
    PendingOutput() = default;

    engine::FileDescriptor m_file;
    std::string m_path;
};

// `error` with the temporary `path` that stands for a stream named by `text` instead:
// `cannot read "/proc/self/fd/3" as a sound: ...` becomes `cannot read standard input as a sound:
// ...`.
engine::Error namingStream(engine::Error error, const std::string &path, const std::string &text);

} // namespace cli
