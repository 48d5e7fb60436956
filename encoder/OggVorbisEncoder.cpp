// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder/OggVorbisEncoder.h"

#include "codec/OggVorbisEncodeFunctions.h"
#include "encoder/DataEncodeThread.h"
#include "encoder/PcmConversion.h"
#include "platform/Exception.h"
#include "platform/ThreadRules.h"
#include "platform/TickCount.h"

namespace hibarune {

namespace {

using Entry = TOggVorbisEncoder_PacketData;

}  // namespace

TOggVorbisEncoder::TOggVorbisEncoder() {
  if (!VorbisFunctions)
    throw Exception("処理に必要な DLL（" HIBARUNE_LIBRARY_FILE_OGG ", " HIBARUNE_LIBRARY_FILE_VORBIS
                    ", " HIBARUNE_LIBRARY_FILE_VORBISENC "）が見つかりません。",
                    CodecLoadFailure());
}

TOggVorbisEncoder::~TOggVorbisEncoder() {
  try {
    if (Worker) EndEncode();
  } catch (...) {
    // A failed worker: its pages are discarded with the rest.
  }
  // The queues and the header stream go with their members: PageQueue first, then InputQueue.
  PageQueue.Clear();
  InputQueue.Clear();
}

bool TOggVorbisEncoder::Encoding() const { return Worker != nullptr; }

void TOggVorbisEncoder::BeginEncode(std::int32_t Channels, std::int32_t SampleRate, std::int32_t BitsPerSample,
                                    float Quality) {
  CheckOnMainThread("TOggVorbisEncoder::BeginEncode");
  if (Worker) throw Exception("エンコード中に再度エンコードを開始しようとした");
  // Conversion is defined for these widths only; anything else would declare frames written that were
  // never filled in.
  if (BitsPerSample != 8 && BitsPerSample != 16 && BitsPerSample != 32)
    throw Exception("サンプルのビット数は 8, 16, 32 のいずれかでなければなりません。");

  const TOggVorbisEncodeFunctions& f = *VorbisFunctions;
  f.vorbis_info_init(&VorbisInfo);
  if (f.vorbis_encode_init_vbr(&VorbisInfo, Channels, SampleRate, Quality) != 0) {
    f.vorbis_info_clear(&VorbisInfo);
    throw Exception("VBRモードでの初期化失敗");
  }
  this->BitsPerSample = BitsPerSample;
  f.vorbis_comment_init(&VorbisComment);
  f.vorbis_analysis_init(&VorbisDsp, &VorbisInfo);
  f.vorbis_block_init(&VorbisDsp, &VorbisBlock);
  f.ogg_stream_init(&OggStream, static_cast<int>(GetTickCount()));

  ogg_packet identification{}, comment{}, setup{};
  f.vorbis_analysis_headerout(&VorbisDsp, &VorbisComment, &identification, &comment, &setup);
  f.ogg_stream_packetin(&OggStream, &identification);
  f.ogg_stream_packetin(&OggStream, &comment);
  f.ogg_stream_packetin(&OggStream, &setup);

  try {
    {
      // Pages the caller never wrote belong to the previous file; in this one's header they would
      // put a second stream in front of it.
      std::lock_guard lock(QueueLock);
      PageQueue.Clear();
    }
    // Flushing puts the headers on pages of their own, so that audio starts on a fresh page as Vorbis
    // requires.
    EndOfStream = false;
    LastGranule = 0;
    while (f.ogg_stream_flush(&OggStream, &OggPage) != 0) QueuePage();
    {
      std::lock_guard lock(QueueLock);
      HeaderStream.Clear();
      while (Entry* page = PageQueue.First()) {
        HeaderStream.Write(page->Data(), page->Size());
        delete page;
      }
    }
    Worker = std::make_unique<TDataEncodeThread>(*this);
    Worker->SetPriority(WorkerPriority);
    Worker->Start();
  } catch (...) {
    Worker.reset();
    {
      std::lock_guard lock(QueueLock);
      PageQueue.Clear();
      HeaderStream.Clear();
    }
    ClearCodecState();
    throw;
  }
}

void TOggVorbisEncoder::WriteHeader(TStream& destination) {
  CheckOnMainThread("TOggVorbisEncoder::WriteHeader");
  std::lock_guard lock(QueueLock);
  const auto& bytes = HeaderStream.Bytes();
  if (!bytes.empty()) destination.Write(bytes.data(), bytes.size());
}

void TOggVorbisEncoder::AddData(const void* source, std::uint32_t size) { AddDataPair(source, size, nullptr, 0); }

void TOggVorbisEncoder::AddDataPair(const void* source1, std::uint32_t size1, const void* source2,
                                    std::uint32_t size2) {
  // Only EndEncode ends the sound: an empty block queued here would end it for every block after it.
  if (!Worker || size1 + size2 == 0 || WorkerFailed.load(std::memory_order_acquire)) return;
  auto block = std::make_unique<Entry>(source1, size1, source2, size2);
  {
    std::lock_guard lock(QueueLock);
    InputQueue.Add(block.release());
  }
  Worker->WakeUp();
}

void TOggVorbisEncoder::QueuePage() {
  CheckRule([&] { return encoding_.load(std::memory_order_relaxed) == 0 && (!OnMainThread() || Worker != nullptr); },
            "TOggVorbisEncoder::QueuePage", "outside EncodeNext while a worker exists");
  if (EndOfStream) return;
  auto page = std::make_unique<Entry>(OggPage.header, static_cast<std::uint32_t>(OggPage.header_len), OggPage.body,
                                      static_cast<std::uint32_t>(OggPage.body_len));
  std::lock_guard lock(QueueLock);
  PageQueue.Add(page.release());
}

void TOggVorbisEncoder::WritePages(TStream& destination) {
  CheckOnMainThread("TOggVorbisEncoder::WritePages");
  for (;;) {
    std::unique_ptr<Entry> page;
    {
      std::lock_guard lock(QueueLock);
      page.reset(PageQueue.First());
      if (!page) return;
      page->Detach();
    }
    try {
      destination.Write(page->Data(), page->Size());
    } catch (...) {
      // The stream wrote none of the page; keeping it first means the next call writes it again, so
      // the file neither loses a page nor breaks its sequence. Pages queued meanwhile stay behind it.
      std::lock_guard lock(QueueLock);
      PageQueue.AddFirst(page.release());
      throw;
    }
  }
}

void TOggVorbisEncoder::EndEncode() {
  CheckOnMainThread("TOggVorbisEncoder::EndEncode");
  if (!Worker) return;
  {
    // The empty block that tells the worker the sound has ended.
    auto end = std::make_unique<Entry>(nullptr, 0, nullptr, 0);
    std::lock_guard lock(QueueLock);
    InputQueue.Add(end.release());
  }
  Worker->Terminate();
  Worker->WakeUp();
  Worker->WaitFor();
  Worker.reset();
  std::exception_ptr failure;
  {
    std::lock_guard lock(QueueLock);
    failure = WorkerFailure;
    WorkerFailure = nullptr;
  }
  if (failure && !EndOfStream && LastGranule > 0) {
    // The failed worker's pages end the file, which still needs the end mark. An empty packet, which a
    // decoder passes over, carries it on a page of its own at the position reached. A position of 0 or
    // less would make that page a broken one: then the file simply ends at its last page.
    ogg_packet end{};
    static unsigned char nothing = 0;
    end.packet = &nothing;
    end.e_o_s = 1;
    end.granulepos = LastGranule;
    end.packetno = OggPacket.packetno + 1;
    try {
      VorbisFunctions->ogg_stream_packetin(&OggStream, &end);
      while (VorbisFunctions->ogg_stream_flush(&OggStream, &OggPage) != 0) QueuePage();
    } catch (...) {
    }
  }
  ClearCodecState();
  {
    std::lock_guard lock(QueueLock);
    HeaderStream.Clear();
    // Normally empty: only a worker that failed leaves blocks behind.
    InputQueue.Clear();
  }
  WorkerFailed.store(false, std::memory_order_release);
  const bool thrown = WorkerFailureThrown;
  WorkerFailureThrown = false;
  if (failure && !thrown) std::rethrow_exception(failure);
}

void TOggVorbisEncoder::ThrowWorkerFailure() {
  CheckOnMainThread("TOggVorbisEncoder::ThrowWorkerFailure");
  if (!Worker || WorkerFailureThrown || !WorkerFailed.load(std::memory_order_acquire)) return;
  std::exception_ptr failure;
  {
    std::lock_guard lock(QueueLock);
    failure = WorkerFailure;
  }
  if (!failure) return;
  WorkerFailureThrown = true;
  std::rethrow_exception(failure);
}

void TOggVorbisEncoder::RunWorker(TDataEncodeThread& worker) noexcept {
  try {
    worker.Sleep();
    while (!worker.Terminated()) {
      // Termination is tested again before sleeping: the request comes with a wake-up of its own, but
      // testing costs nothing and saves a round trip.
      if (!EncodeNext() && !worker.Terminated()) worker.Sleep();
    }
    // EndEncode queued the empty block before it asked us to end, so draining encodes it last and the
    // end-of-stream page comes after all the sound.
    while (EncodeNext()) {
    }
  } catch (...) {
    // The codec state may be half-way through a block now, so nothing more is encoded: the pushes stop
    // and the owner learns why.
    std::lock_guard lock(QueueLock);
    WorkerFailure = std::current_exception();
    WorkerFailed.store(true, std::memory_order_release);
  }
}

void TOggVorbisEncoder::ClearCodecState() {
  CheckRule([&] { return encoding_.load(std::memory_order_relaxed) != 0; }, "TOggVorbisEncoder::ClearCodecState",
            "during EncodeNext");
  const TOggVorbisEncodeFunctions& f = *VorbisFunctions;
  f.ogg_stream_clear(&OggStream);
  f.vorbis_block_clear(&VorbisBlock);
  f.vorbis_dsp_clear(&VorbisDsp);
  f.vorbis_comment_clear(&VorbisComment);
  f.vorbis_info_clear(&VorbisInfo);
}

bool TOggVorbisEncoder::EncodeNext() {
  // Two at once would interleave two blocks in libvorbis's buffers, which no check further on sees.
  CheckRule([&] { return encoding_.load(std::memory_order_relaxed) != 0; }, "TOggVorbisEncoder::EncodeNext",
            "while another call encodes");
  const TBusyMark busy(encoding_);
  std::unique_ptr<Entry> block;
  std::int32_t waiting;
  {
    std::lock_guard lock(QueueLock);
    waiting = InputQueue.Count();
    if (waiting == 0) return false;
    block.reset(InputQueue.First());
    block->Detach();
    --waiting;
  }

  if (BeforeBlockForTests) BeforeBlockForTests();
  const TOggVorbisEncodeFunctions& f = *VorbisFunctions;
  const std::uint32_t bytesPerSample = static_cast<std::uint32_t>(BitsPerSample) / 8;
  const int channels = VorbisInfo.channels;
  const std::uint32_t frames = block->Size() / bytesPerSample / static_cast<std::uint32_t>(channels);
  // A block shorter than one frame holds no sound. Handing it on as 0 frames would end the Vorbis
  // stream, and every block after it would be lost from the file.
  if (frames == 0 && block->Size() != 0) return waiting != 0;
  // Straight into libvorbis's own buffer; a trailing partial frame is dropped.
  float** buffers = f.vorbis_analysis_buffer(&VorbisDsp, static_cast<int>(frames));
  ConvertPcmToFloat(block->Data(), frames, channels, static_cast<int>(bytesPerSample), buffers);
  block.reset();
  // 0 frames (the empty block) tells libvorbis that the sound has ended.
  f.vorbis_analysis_wrote(&VorbisDsp, static_cast<int>(frames));

  while (f.vorbis_analysis_blockout(&VorbisDsp, &VorbisBlock) == 1) {
    // No packet here: in VBR mode the packets come out of bitrate management.
    f.vorbis_analysis(&VorbisBlock, nullptr);
    f.vorbis_bitrate_addblock(&VorbisBlock);
    while (f.vorbis_bitrate_flushpacket(&VorbisDsp, &OggPacket) != 0) {
      f.ogg_stream_packetin(&OggStream, &OggPacket);
      LastGranule = OggPacket.granulepos;
      // The last, partly filled page comes out of pageout once the packet with the end-of-stream
      // mark is in.
      while (f.ogg_stream_pageout(&OggStream, &OggPage) != 0) {
        QueuePage();
        if (f.ogg_page_eos(&OggPage) != 0) EndOfStream = true;
      }
    }
  }
  // pageout holds packets back until about 4 kB have gathered, which at a modest bit rate is more
  // than a second of sound that a crash would take with it. Closing a page at the end of every block
  // bounds that to one block, for 27 bytes of page header per block. A page takes the granule position
  // of its last packet, and the first audio packet's is 0 (it only primes the decoder): a page closed
  // on it would carry a position that players take for a broken stream. Such packets wait for the
  // next block's, which always come with a positive position.
  if (frames > 0 && LastGranule > 0) {
    while (!EndOfStream && f.ogg_stream_flush(&OggStream, &OggPage) != 0) QueuePage();
  }
  return waiting != 0;
}

}  // namespace hibarune
