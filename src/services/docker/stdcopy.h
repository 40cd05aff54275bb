// The Engine's multiplexed stream format, used for the output of containers
// and exec instances without a TTY: frames of an 8-byte header (stream type
// 0 stdin, 1 stdout, 2 stderr, 3 system error; three zero bytes; the payload
// size as a 32-bit big-endian number) followed by the payload.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/net/conn.h"

namespace bk::docker {

using net::Reader;

// Receives a piece of one stream's output; an error stops the copy.
using ChunkSink = std::function<Status(std::string_view)>;

// Splits the multiplexed stream read from src into its two streams, in
// arrival order: stdin and stdout frames go to out, stderr frames to err.
// A frame is handed over whole when it is at most 1 MiB, else in pieces of
// at most 1 MiB (so memory stays bounded whatever a header claims).
//
// Returns at the clean end of src (a frame cut short by the end is handed
// over as far as it came), on the first read error of src, on the first
// error of a sink, and on a system-error frame ("error from daemon in
// stream: <payload>"). An unknown stream type fails with
// "Unrecognized input header: N".
Status Demultiplex(Reader& src, const ChunkSink& out, const ChunkSink& err);

// Copies src into sink until its end (for TTY output, which is not
// multiplexed), in reads of at most 32 KiB.
Status CopyStream(Reader& src, const ChunkSink& sink);

}  // namespace bk::docker
