// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/encoder/EncodePipeline.h"

#include <vorbis/vorbisenc.h>

#include <stdexcept>

#include "encoder/OggVorbisEncoder_PacketData.h"
#include "encoder/PcmConversion.h"

namespace hibarune {

namespace {

// Encodes PCM to Ogg Vorbis on the calling thread, with no queue between the steps. Three header
// packets go out first; then each segment is converted to float, cut into blocks, analysed into
// packets and gathered into pages, which WritePage copies and writes. An empty segment ends the
// loop, and one last feed drains the library.
void WritePage(const ogg_page& page, TStream& out) {
  // The copy the encoder makes for its page queue, so the comparison is about the pipeline around it.
  TOggVorbisEncoder_PacketData copy(page.header, static_cast<std::uint32_t>(page.header_len), page.body,
                                    static_cast<std::uint32_t>(page.body_len));
  out.Write(copy.Data(), copy.Size());
}

}  // namespace

void EncodeDirect(const TSegmentSource& source, float quality, TStream& out) {
  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  ogg_stream_state stream;
  ogg_page page;
  ogg_packet packet;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, 2, 44100, quality) != 0) throw std::runtime_error("vorbis_encode_init_vbr");
  vorbis_comment_init(&comment);
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_init(&stream, 1);
  ogg_packet id, co, setup;
  vorbis_analysis_headerout(&dsp, &comment, &id, &co, &setup);
  ogg_stream_packetin(&stream, &id);
  ogg_stream_packetin(&stream, &co);
  ogg_stream_packetin(&stream, &setup);
  while (ogg_stream_flush(&stream, &page) != 0) WritePage(page, out);

  bool eos = false;
  const auto feed = [&](const std::uint8_t* data, std::uint32_t bytes) {
    // Two channels of two bytes make 4 bytes a frame, so a full segment of 70560 bytes gives 17640
    // frames.
    const std::uint32_t frames = bytes / 4;
    float** buffers = vorbis_analysis_buffer(&dsp, static_cast<int>(frames));
    ConvertPcmToFloat(data, frames, 2, 2, buffers);
    vorbis_analysis_wrote(&dsp, static_cast<int>(frames));
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0) {
          // The flag is tested before this page can set it, so the page that ends the stream is
          // still written and nothing after it is.
          if (!eos) WritePage(page, out);
          if (ogg_page_eos(&page) != 0) eos = true;
        }
      }
    }
  };
  for (auto segment = source(); !segment.empty(); segment = source())
    feed(segment.data(), static_cast<std::uint32_t>(segment.size()));
  // Zero frames tell libvorbis that the sound is over: it hands out the blocks it still holds, and
  // the last packet carries the end mark.
  feed(nullptr, 0);

  // The analysis state keeps a pointer to info, so info is cleared last.
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
}

}  // namespace hibarune
