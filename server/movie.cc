/*
 * Turns screen pictures and captured sound into a fragmented MP4 file: H.264 pictures at a fixed
 * 10 per second, and AAC stereo sound at 48000 Hz. The public calls can come from any thread, but
 * each one only queues a task, so encoding and file writes all happen on the movie's own queue.
 * Pictures go through a pacer shared under a mutex, and timed ticks take one picture per slot from
 * it. The first picture opens the file, and its time becomes the zero for both pictures and sound.
 * Pauses shift that zero, and finish closes the file, cutting or padding the sound to the last
 * picture's end.
 */
#include "server/movie.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <mutex>

#include "server/frame_pacer.h"
#include "server/task_queue.h"

namespace sonacap {
namespace {

constexpr int FRAME_RATE = 10;
// Twenty pictures at 10 per second, so with frag_keyframe each fragment holds about two seconds.
constexpr int KEY_FRAME_EVERY = 2 * FRAME_RATE;
constexpr int64_t MAX_BITS_PER_SECOND = 8'000'000;
constexpr int SOUND_RATE = 48000;
constexpr std::size_t QUEUE_DEPTH = 5;

using quorvel::Error;
using quorvel::Result;

// Wraps an FFmpeg status code in an Error, with FFmpeg's own text for it as the reason.
Error avError(const std::string& call, int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return {.call = call, .reason = text, .status = status};
}

struct FreeFrame {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FreeCodec {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FreeScaler {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
struct FreeResampler {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};

// A slot is the 1/FRAME_RATE stretch each picture fills; slot n is due at start_ + n / 10 seconds,
// so slot 3 of a movie started at 100.0 is due at 100.3.
class Movie : public RecordingOutput {
 public:
  Movie(std::string path, CaptureSize size, Events events)
      : path_(std::move(path)), size_(size), events_(std::move(events)), pacer_(QUEUE_DEPTH) {
    queue_.startThread("quorvel.movie");
  }
  // The file is closed here too if it is still open, for example after a failure.
  ~Movie() override {
    if (format_) {
      if (format_->pb) avio_closep(&format_->pb);
      avformat_free_context(format_);
    }
  }

  // Every picture is offered to the pacer, but only the first task to run sets start_ and opens
  // the file; later tasks return at once.
  void video(const VideoFrame& frame) override {
    {
      std::lock_guard lock(mutex_);
      pacer_.offer(frame);
    }
    queue_.async([this, time = frame.time] {
      if (start_ || failed_) return;
      start_ = time;
      if (auto done = open(); !done) return failWith(done.error());
      events_.started();
      tick();
    });
  }

  // The samples are copied into the task because the span does not own them and the task runs
  // later on the queue thread.
  void sound(std::span<const float> frames, std::uint32_t channels, double rate,
             double time) override {
    queue_.async(
        [this, samples = std::vector<float>(frames.begin(), frames.end()), channels, rate, time] {
          // Sound before the first picture, after a failure, after finish or during a pause is
          // dropped.
          if (!start_ || failed_ || closed_ || pausedAt_) return;
          if (auto done = writeSound(samples, channels, rate, time); !done) failWith(done.error());
        });
  }

  void pause(bool paused) override {
    queue_.async([this, paused, now = steadySeconds()] {
      // A second pause while paused, or a resume while running, does nothing.
      if (!start_ || failed_ || closed_ || paused == pausedAt_.has_value()) return;
      if (paused) {
        // The slots due by now are written; none after until the resume.
        if (auto done = writeDueSlots(now); !done) return failWith(done.error());
        pausedAt_ = now;
        return;
      }
      // The movie's start moves on by the pause, for pictures and sound alike.
      *start_ += now - *pausedAt_;
      pausedAt_.reset();
      // The tick still waiting from before the pause carries the old round number, so it will not
      // run; without this there would be two chains of ticks.
      ++ticking_;
      tick();
    });
  }

  void finish() override {
    queue_.async([this] {
      if (failed_ || closed_) return;
      closed_ = true;
      // finish with no picture ever seen reports a failure instead of writing a file.
      if (!start_) return failWith(quorvel::failure("no picture came from the stream"));
      if (auto done = close(); !done) return failWith(done.error());
      // The reported length is the pictures written, for example 25 slots give 2.5 seconds.
      events_.finished(static_cast<double>(slots_) / FRAME_RATE);
    });
  }

 private:
  // Both streams must exist before the header is written, so the codecs are opened between
  // allocating the context and writing the header.
  Result<void> open() {
    if (int status = avformat_alloc_output_context2(&format_, nullptr, "mp4", path_.c_str());
        status < 0) {
      return avError("avformat_alloc_output_context2", status);
    }
    if (auto done = openVideo(); !done) return done;
    if (auto done = openSound(); !done) return done;
    if (int status = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE); status < 0) {
      return avError("avio_open", status);
    }
    // Each fragment reaches the file as soon as the muxer lets it go, not when a buffer fills.
    format_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* options = nullptr;
    // Fragments that start at each key frame: whatever was written up to the last one plays.
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    // avformat_write_header leaves the options it did not use in the dictionary, which is freed
    // either way.
    const int status = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (status < 0) return avError("avformat_write_header", status);
    // One packet is reused for every receive in encode.
    packet_.reset(av_packet_alloc());
    return {};
  }

  Result<void> openVideo() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return Error{.call = "avcodec_find_encoder_by_name", .reason = "no libx264"};
    video_.reset(avcodec_alloc_context3(codec));
    video_->width = size_.width;
    video_->height = size_.height;
    video_->pix_fmt = AV_PIX_FMT_YUV420P;
    video_->time_base = {1, FRAME_RATE};
    video_->framerate = {FRAME_RATE, 1};
    video_->gop_size = KEY_FRAME_EVERY;
    // No B-frames: the pictures start at time 0 with the sound, and a fragment is whole
    // as soon as it is written.
    video_->max_b_frames = 0;
    // Containers such as MP4 want codec headers in the stream parameters, not in the first packet.
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(video_->priv_data, "preset", "veryfast", 0);
    av_opt_set(video_->priv_data, "crf", "23", 0);
    // A ceiling on the quality target: a screen full of video or noise would otherwise take
    // hundreds of megabytes a minute, and the encoder's time grows with the bits it writes.
    video_->rc_max_rate = MAX_BITS_PER_SECOND;
    // The buffer of twice the rate lets a burst use up to two seconds' worth of bits.
    video_->rc_buffer_size = 2 * MAX_BITS_PER_SECOND;
    if (int status = avcodec_open2(video_.get(), codec, nullptr); status < 0) {
      return avError("avcodec_open2 libx264", status);
    }
    // The stream takes the codec's settings only after avcodec_open2 has filled them in.
    videoStream_ = avformat_new_stream(format_, nullptr);
    videoStream_->time_base = video_->time_base;
    videoStream_->avg_frame_rate = video_->framerate;
    avcodec_parameters_from_context(videoStream_->codecpar, video_.get());
    // One picture buffer is allocated here and reused for every slot.
    picture_.reset(av_frame_alloc());
    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = size_.width;
    picture_->height = size_.height;
    if (int status = av_frame_get_buffer(picture_.get(), 0); status < 0) {
      return avError("av_frame_get_buffer", status);
    }
    return {};
  }

  // The AAC encoder takes planar floats; a time base of 1/48000 makes every pts a count of
  // samples.
  Result<void> openSound() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return Error{.call = "avcodec_find_encoder", .reason = "no AAC"};
    sound_.reset(avcodec_alloc_context3(codec));
    sound_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    sound_->sample_rate = SOUND_RATE;
    sound_->bit_rate = 128000;
    av_channel_layout_default(&sound_->ch_layout, 2);
    sound_->time_base = {1, SOUND_RATE};
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) sound_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int status = avcodec_open2(sound_.get(), codec, nullptr); status < 0) {
      return avError("avcodec_open2 aac", status);
    }
    soundStream_ = avformat_new_stream(format_, nullptr);
    soundStream_->time_base = sound_->time_base;
    avcodec_parameters_from_context(soundStream_->codecpar, sound_.get());
    return {};
  }

  // Encodes every slot that is due, then comes back for the next one. A resume starts a new
  // round of ticks; the round a pause left waiting ends.
  void tick() {
    if (failed_ || closed_ || pausedAt_) return;
    if (auto done = writeDueSlots(steadySeconds()); !done) return failWith(done.error());
    // The next call comes when the first unwritten slot is due, or at once if it is already late.
    const double next = *start_ + static_cast<double>(slots_) / FRAME_RATE;
    queue_.after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(std::max(0.0, next - steadySeconds()))),
                 [this, round = ticking_] {
                   if (round == ticking_) tick();
                 });
  }

  // until is a point in the clock of start_; each pass writes one slot, and stops early when the
  // pacer has no picture for that slot's time.
  Result<void> writeDueSlots(double until) {
    while (*start_ + static_cast<double>(slots_) / FRAME_RATE <= until) {
      std::optional<VideoFrame> frame;
      {
        std::lock_guard lock(mutex_);
        frame = pacer_.take(*start_ + static_cast<double>(slots_) / FRAME_RATE);
      }
      if (!frame) break;
      if (auto done = writePicture(*frame); !done) return done;
    }
    return {};
  }

  Result<void> writePicture(const VideoFrame& frame) {
    // The scaler is kept and only remade when the picture's size changes; it converts BGR0 to
    // YUV420P at the movie's fixed size.
    scaler_.reset(sws_getCachedContext(
        scaler_.release(), frame.width, frame.height, AV_PIX_FMT_BGR0, size_.width, size_.height,
        AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler_) return Error{.call = "sws_getCachedContext", .reason = "unsupported size"};
    // The encoder may still hold a reference to the last picture's buffer, so this makes it
    // writable first.
    if (int status = av_frame_make_writable(picture_.get()); status < 0) {
      return avError("av_frame_make_writable", status);
    }
    const std::uint8_t* source[] = {frame.pixels->data()};
    const int strides[] = {frame.stride};
    sws_scale(scaler_.get(), source, strides, 0, frame.height, picture_->data, picture_->linesize);
    // slots_ is both the pts in 1/10-second units and the count of pictures written.
    picture_->pts = slots_++;
    return encode(video_.get(), videoStream_, picture_.get());
  }

  // Sound goes into the movie where its time says, against the first picture: silence where
  // it is late, the overlap dropped where it is early.
  Result<void> writeSound(const std::vector<float>& samples, std::uint32_t channels, double rate,
                          double time) {
    // A block with no channels or a non-positive or NaN rate is dropped without error.
    if (channels == 0 || !(rate > 0)) return {};
    // The resampler is remade whenever the input rate or channel count changes.
    if (!resampler_ || resamplerRate_ != rate || resamplerChannels_ != channels) {
      if (auto done = makeResampler(channels, rate); !done) return done;
    }
    // Input is interleaved, so 960 samples of stereo are 480 frames.
    const auto frames = static_cast<int>(samples.size() / channels);
    std::vector<float> left, right;
    // An upper bound on the output, which counts samples still buffered in the resampler.
    const int capacity = swr_get_out_samples(resampler_.get(), frames);
    left.resize(static_cast<std::size_t>(std::max(capacity, 0)));
    right.resize(left.size());
    std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(left.data()),
                           reinterpret_cast<std::uint8_t*>(right.data())};
    const std::uint8_t* in[] = {reinterpret_cast<const std::uint8_t*>(samples.data())};
    const int converted = swr_convert(resampler_.get(), out, capacity, in, frames);
    if (converted < 0) return avError("swr_convert", converted);
    std::size_t skip = 0;
    // A block with no finite time goes straight after the sound before it.
    if (std::isfinite(time)) {
      // Positions are in samples from start_: a block at start_ + 1.0 is due at 48000; with 47520
      // written or pending, 480 zeros are added, and with 48100, the first 100 converted samples
      // are skipped.
      const auto due = static_cast<std::int64_t>(std::llround((time - *start_) * SOUND_RATE));
      const std::int64_t written = soundWritten_ + static_cast<std::int64_t>(pendingLeft_.size());
      if (due > written) {
        pendingLeft_.insert(pendingLeft_.end(), static_cast<std::size_t>(due - written), 0.0f);
        pendingRight_.insert(pendingRight_.end(), static_cast<std::size_t>(due - written), 0.0f);
      } else if (due < written) {
        skip = std::min<std::size_t>(static_cast<std::size_t>(written - due),
                                     static_cast<std::size_t>(converted));
      }
    }
    pendingLeft_.insert(pendingLeft_.end(), left.begin() + static_cast<std::ptrdiff_t>(skip),
                        left.begin() + converted);
    pendingRight_.insert(pendingRight_.end(), right.begin() + static_cast<std::ptrdiff_t>(skip),
                         right.begin() + converted);
    return writePendingSound(false);
  }

  // Input is interleaved float with the default layout for its channel count; output is planar
  // stereo at 48000 Hz to match the encoder.
  Result<void> makeResampler(std::uint32_t channels, double rate) {
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, static_cast<int>(channels));
    SwrContext* made = nullptr;
    int status =
        swr_alloc_set_opts2(&made, &sound_->ch_layout, AV_SAMPLE_FMT_FLTP, SOUND_RATE, &inLayout,
                            AV_SAMPLE_FMT_FLT, static_cast<int>(rate), 0, nullptr);
    if (status >= 0) status = swr_init(made);
    // The context is handed to resampler_ even on failure, and the old rate is kept, so the next
    // block tries again.
    resampler_.reset(made);
    if (status < 0) return avError("swr_init", status);
    resamplerRate_ = rate;
    resamplerChannels_ = channels;
    return {};
  }

  // Hands the encoder whole AAC frames; at the end, the rest too.
  Result<void> writePendingSound(bool all) {
    // The encoder's fixed frame length; with 2500 pending and a size of 1024, two frames go and
    // 452 wait, or with all set a third frame of 452.
    const auto size = static_cast<std::size_t>(sound_->frame_size);
    std::size_t used = 0;
    while (pendingLeft_.size() - used >= size || (all && used < pendingLeft_.size())) {
      const std::size_t count = std::min(size, pendingLeft_.size() - used);
      std::unique_ptr<AVFrame, FreeFrame> frame(av_frame_alloc());
      frame->format = AV_SAMPLE_FMT_FLTP;
      frame->sample_rate = SOUND_RATE;
      frame->nb_samples = static_cast<int>(count);
      av_channel_layout_copy(&frame->ch_layout, &sound_->ch_layout);
      if (int status = av_frame_get_buffer(frame.get(), 0); status < 0) {
        return avError("av_frame_get_buffer", status);
      }
      std::copy_n(pendingLeft_.begin() + static_cast<std::ptrdiff_t>(used), count,
                  reinterpret_cast<float*>(frame->data[0]));
      std::copy_n(pendingRight_.begin() + static_cast<std::ptrdiff_t>(used), count,
                  reinterpret_cast<float*>(frame->data[1]));
      // Sound pts counts samples handed to the encoder, in the 1/48000 time base.
      frame->pts = soundWritten_;
      soundWritten_ += static_cast<std::int64_t>(count);
      used += count;
      if (auto done = encode(sound_.get(), soundStream_, frame.get()); !done) return done;
    }
    // Only what was encoded is removed; both lists are kept the same length.
    pendingLeft_.erase(pendingLeft_.begin(),
                       pendingLeft_.begin() + static_cast<std::ptrdiff_t>(used));
    pendingRight_.erase(pendingRight_.begin(),
                        pendingRight_.begin() + static_cast<std::ptrdiff_t>(used));
    return {};
  }

  // Sends frame (none: the end) to codec and writes what comes out.
  Result<void> encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
    if (int status = avcodec_send_frame(codec, frame); status < 0) {
      return avError("avcodec_send_frame", status);
    }
    while (true) {
      const int status = avcodec_receive_packet(codec, packet_.get());
      // EAGAIN means the codec wants more input; EOF means a flush is done.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return {};
      if (status < 0) return avError("avcodec_receive_packet", status);
      // The muxer may set its own stream time base when writing the header, so packets are
      // rescaled from the codec's.
      av_packet_rescale_ts(packet_.get(), codec->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      if (int written = av_interleaved_write_frame(format_, packet_.get()); written < 0) {
        return avError("av_interleaved_write_frame", written);
      }
    }
  }

  // When paused, slots are written only up to the pause.
  Result<void> close() {
    if (auto done = writeDueSlots(pausedAt_.value_or(steadySeconds())); !done) return done;
    // The sound up to the last picture's end: cut there, or filled with silence where the
    // sound stopped first.
    const auto soundEnd = static_cast<std::int64_t>(slots_) * SOUND_RATE / FRAME_RATE;
    // Each slot is 4800 samples, so 25 slots end at 120000; with 118784 written, 1216 pending
    // samples are kept, padded with zeros if fewer; sound written past the end stays.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, soundEnd - soundWritten_));
    pendingLeft_.resize(keep, 0.0f);
    pendingRight_.resize(keep, 0.0f);
    if (auto done = writePendingSound(true); !done) return done;
    // Sending no frame flushes each encoder of the packets it still holds.
    if (auto done = encode(video_.get(), videoStream_, nullptr); !done) return done;
    if (auto done = encode(sound_.get(), soundStream_, nullptr); !done) return done;
    if (int status = av_write_trailer(format_); status < 0)
      return avError("av_write_trailer", status);
    if (int status = avio_closep(&format_->pb); status < 0) return avError("avio_closep", status);
    return {};
  }

  // failed_ makes every later task and tick return without doing anything.
  void failWith(const Error& error) {
    failed_ = true;
    events_.failed(error);
  }

  const std::string path_;
  const CaptureSize size_;
  const Events events_;
  std::mutex mutex_;
  FramePacer pacer_;  // under mutex_: offered on the stream's queue, taken on the movie's
  // On the movie's queue only.
  std::optional<double> start_;
  // When the movie was paused, while it is; which round of ticks is the live one.
  std::optional<double> pausedAt_;
  unsigned ticking_ = 0;
  bool failed_ = false;
  bool closed_ = false;
  // Also the pts of the next picture.
  std::int64_t slots_ = 0;
  // Samples handed to the encoder so far; pending ones are not counted.
  std::int64_t soundWritten_ = 0;
  // Resampled sound waiting to fill a whole AAC frame.
  std::vector<float> pendingLeft_, pendingRight_;
  AVFormatContext* format_ = nullptr;
  AVStream* videoStream_ = nullptr;
  AVStream* soundStream_ = nullptr;
  std::unique_ptr<AVCodecContext, FreeCodec> video_;
  std::unique_ptr<AVCodecContext, FreeCodec> sound_;
  std::unique_ptr<AVFrame, FreeFrame> picture_;
  std::unique_ptr<AVPacket, FreePacket> packet_;
  std::unique_ptr<SwsContext, FreeScaler> scaler_;
  std::unique_ptr<SwrContext, FreeResampler> resampler_;
  double resamplerRate_ = 0;
  std::uint32_t resamplerChannels_ = 0;
  TaskQueue queue_;  // last: its thread must stop before the fields it uses go
};

}  // namespace

// libx264 is checked here so that its absence fails before a movie exists instead of on the first
// picture; the log level set here applies to all of FFmpeg in the process.
quorvel::Result<std::unique_ptr<RecordingOutput>> makeMovie(const std::string& path,
                                                            CaptureSize size,
                                                            RecordingOutput::Events events) {
  // The encoders' statistics are not for the server's log; failures come back as events.
  av_log_set_level(AV_LOG_ERROR);
  if (!avcodec_find_encoder_by_name("libx264")) {
    return quorvel::failure("FFmpeg has no H.264 encoder (libx264)");
  }
  return std::unique_ptr<RecordingOutput>(std::make_unique<Movie>(path, size, std::move(events)));
}

}  // namespace sonacap
