// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The encoder: turns PCM blocks into one Ogg Vorbis logical stream (libvorbis in VBR mode, paged by
// libogg), one encoding at a time, any number of encodings per object. It never opens a file: callers
// hand it the stream to write to.
//
// Calling order: constructor; then per encoding BeginEncode, WriteHeader, any mix of AddDataPair and
// WritePages, EndEncode, WritePages; then the destructor.
//
// Threads: the main thread calls everything except AddData/AddDataPair, which the capture notification
// thread calls (while it holds the capture lock). The encoding itself runs on the worker thread
// (TDataEncodeThread) that exists exactly while an encoding is open.
#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "encoder/OggVorbisEncoder_PacketData.h"
#include "platform/Stream.h"
#include "platform/Thread.h"

namespace hibarune {

class TDataEncodeThread;

class TOggVorbisEncoder {
 public:
  // Throws Exception("処理に必要な DLL（libogg.so.0, libvorbis.so.0, libvorbisenc.so.2）が見つかりません。"),
  // naming the files this system loads (on Windows "ogg.dll, vorbis.dll, vorbisenc.dll")
  // when VorbisFunctions is empty, before anything is allocated.
  TOggVorbisEncoder();
  // Ends an open encoding first; its remaining pages are discarded, not written.
  ~TOggVorbisEncoder();

  // Opens an encoding: sets up libvorbis and libogg, keeps the header pages in memory for WriteHeader
  // and starts the worker. The serial number is the tick count. Throws Exception with
  // "エンコード中に再度エンコードを開始しようとした" while an encoding is open (which goes on untouched),
  // "VBRモードでの初期化失敗" when libvorbis refuses the values, and a refusal of any BitsPerSample
  // other than 8, 16 or 32; the encoder stays Idle after each. Pages of an earlier encoding that the
  // caller did not write are discarded: they belong to another file.
  void BeginEncode(std::int32_t Channels, std::int32_t SampleRate, std::int32_t BitsPerSample, float Quality);
  // Writes the header pages of the open encoding; each call writes them all again, and outside an
  // encoding it writes nothing. A failed write leaves the header kept for the next call.
  void WriteHeader(TStream& destination);
  // Queue a copy of the bytes (interleaved little-endian samples) for the worker and wake it. The copy
  // is made before the lock is taken; nothing waits for encoding. An empty block does nothing: only
  // EndEncode ends the Vorbis stream. Without an open encoding they do nothing.
  void AddData(const void* source, std::uint32_t size);
  void AddDataPair(const void* source1, std::uint32_t size1, const void* source2, std::uint32_t size2);
  // Writes every queued page, oldest first, each whole. When a write fails, the page stays first in
  // the queue (the stream has written none of it), the stream's error reaches the caller, and the next
  // call writes that page again: the output never has a gap or a torn page.
  void WritePages(TStream& destination);
  // Closes the encoding: queues the end-of-sound block, lets the worker encode everything queued, waits
  // for it to end and clears the codec state. The last pages stay queued for WritePages. Without an open
  // encoding it does nothing. When the worker failed, the pages it made stay queued (the last one
  // carrying the end mark where the stream allows it) and its failure is thrown, unless
  // ThrowWorkerFailure already did.
  void EndEncode();
  bool Encoding() const;  // true while an encoding is open (the worker exists)
  // Throws what ended the worker of the open encoding, once; afterwards, and while the worker runs, it
  // does nothing. From the moment the worker fails, AddData and AddDataPair queue nothing more.
  void ThrowWorkerFailure();

 private:
  friend class TDataEncodeThread;
  friend struct TOggVorbisEncoderTestAccess;  // tests reach the queues and EncodeNext directly

  // Copies OggPage to the tail of PageQueue, unless the end-of-stream page has been queued already.
  // Runs on the thread that produced the page: within EncodeNext, else the main thread while no worker
  // exists (the header pages in BeginEncode, the end mark of a failed worker in EndEncode).
  void QueuePage();
  // Encodes the oldest queued block. The codec records take one call at a time: the worker's, or a
  // test's while the worker sleeps before its first wake-up. True when at least one more block was
  // waiting at the moment this call took its block; false at once, touching no codec state, when the
  // queue is empty.
  bool EncodeNext();
  // Clears every codec record; only while no worker exists, and never during an EncodeNext.
  void ClearCodecState();

  // The worker's body: encodes until termination, then drains; keeps what ends it in WorkerFailure.
  void RunWorker(TDataEncodeThread& worker) noexcept;

  TOggVorbisEncoder_PacketDataList InputQueue;  // PCM blocks, oldest first; guarded by QueueLock
  TOggVorbisEncoder_PacketDataList PageQueue;   // whole pages, oldest first; guarded by QueueLock
  // Guards InputQueue, PageQueue and HeaderStream, and is held only for one list operation (or for
  // copying HeaderStream out). Taken inside the capture lock by AddDataPair; the encoder never takes
  // another lock or calls out while holding it, so the reverse order cannot occur.
  std::mutex QueueLock;

  // The codec records of the open encoding. Set up by BeginEncode and cleared by EndEncode while no
  // worker exists; in between only the worker touches them, so they need no lock.
  vorbis_info VorbisInfo{};
  vorbis_comment VorbisComment{};
  vorbis_dsp_state VorbisDsp{};
  vorbis_block VorbisBlock{};
  ogg_stream_state OggStream{};
  ogg_page OggPage{};      // the page last returned by ogg_stream_flush or ogg_stream_pageout
  ogg_packet OggPacket{};  // the packet last returned by vorbis_bitrate_flushpacket

  TMemoryStream HeaderStream;  // the header pages of the open encoding; guarded by QueueLock
  // Exists exactly while an encoding is open; created and destroyed on the main thread only.
  std::unique_ptr<TDataEncodeThread> Worker;
  // What ended the worker early; set by the worker, taken on the main thread. Guarded by QueueLock, with
  // WorkerFailed as a lock-free look for the capture thread's pushes.
  std::exception_ptr WorkerFailure;
  std::atomic<bool> WorkerFailed{false};
  bool WorkerFailureThrown = false;  // main thread only
  // Runs at the start of every block the worker takes; only tests set it, to make a worker fail.
  std::function<void()> BeforeBlockForTests;
  std::int32_t BitsPerSample = 0;
  // The granule position of the newest packet in OggStream (worker only, once the encoding is open).
  std::int64_t LastGranule = 0;
  bool EndOfStream = false;  // the end-of-stream page is queued: later pages of the encoding are dropped
  // EncodeNext calls under way, counted where the thread rules are checked (platform/ThreadRules.h).
  std::atomic<int> encoding_{0};
  TThreadPriority WorkerPriority = TThreadPriority::Normal;
};

}  // namespace hibarune
