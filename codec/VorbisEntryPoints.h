// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The entry points the encoder calls, one list per library file. The same list declares the binding's
// pointers and call-gate methods and drives the loader, so a name cannot be declared and then forgotten
// by the loader (or the other way round). This header includes nothing: test fixtures that pose as the
// libraries use it too.
//
// X(library, name): library is one of ogg, vorbis, vorbisenc.

#define HIBARUNE_VORBISENC_ENTRY_POINTS(X) X(vorbisenc, vorbis_encode_init_vbr)

#define HIBARUNE_VORBIS_ENTRY_POINTS(X) \
  X(vorbis, vorbis_info_init)           \
  X(vorbis, vorbis_info_clear)          \
  X(vorbis, vorbis_dsp_clear)           \
  X(vorbis, vorbis_block_init)          \
  X(vorbis, vorbis_block_clear)         \
  X(vorbis, vorbis_comment_init)        \
  X(vorbis, vorbis_comment_clear)       \
  X(vorbis, vorbis_analysis_init)       \
  X(vorbis, vorbis_analysis)            \
  X(vorbis, vorbis_analysis_headerout)  \
  X(vorbis, vorbis_analysis_buffer)     \
  X(vorbis, vorbis_analysis_wrote)      \
  X(vorbis, vorbis_analysis_blockout)   \
  X(vorbis, vorbis_bitrate_addblock)    \
  X(vorbis, vorbis_bitrate_flushpacket)

#define HIBARUNE_OGG_ENTRY_POINTS(X) \
  X(ogg, ogg_stream_init)            \
  X(ogg, ogg_stream_packetin)        \
  X(ogg, ogg_stream_flush)           \
  X(ogg, ogg_stream_pageout)         \
  X(ogg, ogg_page_eos)               \
  X(ogg, ogg_stream_clear)

// In the order they are resolved: vorbisenc first, then vorbis, then ogg.
#define HIBARUNE_VORBIS_ENCODE_ENTRY_POINTS(X) \
  HIBARUNE_VORBISENC_ENTRY_POINTS(X)           \
  HIBARUNE_VORBIS_ENTRY_POINTS(X)              \
  HIBARUNE_OGG_ENTRY_POINTS(X)
