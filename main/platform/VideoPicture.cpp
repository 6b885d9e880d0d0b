/*
 * Decodes the first picture of a file's best video stream and scales it into a QImage that fits a
 * box, widened or narrowed to square pixels. Every failure goes through fail(), which fills the
 * optional error text and answers a null image. The caller therefore tells success by isNull().
 */
#include "platform/VideoPicture.h"
#include "platform/MediaDecoder.h"
#include "platform/MediaFFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace Media {

namespace {
QImage fail(QString* error, const QString& why)
{
    // `error` may be null when the caller wants no text.
    if (error)
        *error = why;
    return {};
}

// Why a file did not open: the reader's words for a pipe or a device,
// FFmpeg's for data it does not know, the system's for the rest.
QString openFailure(const DecodeOutcome& outcome)
{
    if (!outcome.detail.isEmpty())
        return outcome.detail;
    // systemError holds an errno. AVERROR turns it into FFmpeg's negative code so that one text
    // function serves both.
    if (outcome.systemError != 0)
        return FFmpeg::errorText(AVERROR(outcome.systemError));
    return outcome.status == DecodeStatus::empty ? QStringLiteral("empty file") : QStringLiteral("not a media file");
}

// The frame's size fitted into `box`, aspect kept, never larger than it is.
QSize fitted(int width, int height, QSize box)
{
    QSize size(width, height);
    // It only shrinks: a 640x360 frame in a 1920x1080 box stays 640x360, while 3840x2160 in a
    // 320x320 box becomes 320x180.
    if (width > box.width() || height > box.height())
        size.scale(box, Qt::KeepAspectRatio);
    // Keeps each side at least 1: a 4000x2 frame in a 100x100 box scales to 100x0 and becomes
    // 100x1.
    return size.expandedTo(QSize(1, 1));
}
} // namespace

QImage firstVideoFrame(const QString& path, QSize box, QString* error)
{
    // isEmpty() is true when either side is zero or less, so the scaler is never asked for a
    // picture without area.
    if (box.isEmpty())
        return fail(error, QStringLiteral("empty box"));
    DecodeOutcome opened;
    const FFmpeg::Input format = FFmpeg::openInput(path, opened);
    if (!format)
        return fail(error, openFailure(opened));
    if (!opened.detail.isEmpty()) // the streams could not be looked into
        return fail(error, opened.detail);
    AVFormatContext* raw = format.get();
    int err = 0;

    const AVCodec* codec = nullptr;
    // FFmpeg picks the video stream and its decoder in one call. A negative answer means there is
    // no such stream or no decoder for it.
    const int stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || !codec)
        return fail(error, QStringLiteral("no video stream"));
    // Other streams are marked for discarding. Any of their packets that still arrive are skipped
    // by the stream_index check below.
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        raw->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    FFmpeg::CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        return fail(error, QStringLiteral("out of memory"));
    if ((err = avcodec_parameters_to_context(decoder.get(), raw->streams[stream]->codecpar)) < 0)
        return fail(error, FFmpeg::errorText(err));
    decoder->thread_count = 1; // one small picture: no decoding threads to start
    if ((err = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        return fail(error, FFmpeg::errorText(err));

    FFmpeg::Packet packet(av_packet_alloc());
    FFmpeg::Frame frame(av_frame_alloc());
    if (!packet || !frame)
        return fail(error, QStringLiteral("out of memory"));

    bool got = false, draining = false;
    // Each pass sends at most one packet of this stream, then asks for a frame. At the end of the
    // input, a null packet switches the decoder to draining, so that frames it holds back come
    // out.
    while (!got) {
        if (!draining) {
            err = av_read_frame(raw, packet.get());
            if (err < 0) {
                draining = true;
                avcodec_send_packet(decoder.get(), nullptr);
            } else {
                const bool ours = packet->stream_index == stream;
                if (ours)
                    err = avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
                if (ours && err < 0 && err != AVERROR(EAGAIN))
                    return fail(error, FFmpeg::errorText(err));
            }
        }
        err = avcodec_receive_frame(decoder.get(), frame.get());
        // When not draining, EAGAIN reads another packet, EOF ends with no frame, and any other
        // error ends with its text. While draining, every answer but a frame ends with no frame.
        if (err == 0)
            got = true;
        else if (err == AVERROR_EOF || (draining && err != AVERROR(EAGAIN)))
            return fail(error, QStringLiteral("no frame decoded"));
        else if (err != AVERROR(EAGAIN))
            return fail(error, FFmpeg::errorText(err));
        else if (draining)
            return fail(error, QStringLiteral("no frame decoded"));
    }

    if (frame->width <= 0 || frame->height <= 0)
        return fail(error, QStringLiteral("frame without a size"));
    // Square pixels: a stream with a sample aspect ratio is widened or narrowed.
    double width = frame->width;
    const AVRational sar = frame->sample_aspect_ratio;
    // Only a ratio with both parts positive counts; an unknown one leaves the width. For example,
    // 720 wide with 16/15 becomes 768.
    if (sar.num > 0 && sar.den > 0)
        width = width * sar.num / sar.den;
    const QSize size = fitted(int(std::lround(width)), frame->height, box);
    // One pass converts from the decoder's pixel format and resizes from the coded size to the
    // fitted one, which is where the aspect correction takes effect.
    FFmpeg::Scaler scale(
        sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), size.width(), size.height(),
                       AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr));
    if (!scale)
        return fail(error, QStringLiteral("cannot convert the picture"));
    // BGRA bytes are the memory layout of Format_RGB32 on a little-endian machine.
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return fail(error, QStringLiteral("out of memory"));
    uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    // One packed plane, written with the image's own bytesPerLine as its stride.
    int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    // sws_scale answers the number of rows written, so zero or less means nothing was converted.
    if (sws_scale(scale.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0)
        return fail(error, QStringLiteral("cannot convert the picture"));
    return image;
}

} // namespace Media
