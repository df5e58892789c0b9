// The own JPEG writer: libjpeg compression of a libgd image into a libgd
// output context. Unlike libgd's own encoder it writes no comment marker.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "runtime/log.h"
#include "services/image.h"

namespace {

enum { kDestinationBuffer = 4096 };

struct WriterError {
  jpeg_error_mgr mgr;  // first: libjpeg sees this record as its error manager
  jmp_buf jump;
};

// libjpeg requires that error_exit never return. The jump lands in the setjmp branch of
// jpeg_write_image, which cleans up and returns 1.
void writer_fatal(j_common_ptr cinfo) { longjmp(reinterpret_cast<WriterError*>(cinfo->err)->jump, 1); }

struct GdDestination {
  jpeg_destination_mgr mgr;  // first: libjpeg sees this record as its destination
  gdIOCtx* out;
  JOCTET buffer[kDestinationBuffer];
};

void destination_init(j_compress_ptr cinfo) {
  GdDestination* d = reinterpret_cast<GdDestination*>(cinfo->dest);
  d->mgr.next_output_byte = d->buffer;
  d->mgr.free_in_buffer = kDestinationBuffer;
}

// Called by libjpeg when the buffer is full. The whole buffer goes out whatever free_in_buffer
// says, as libjpeg's contract demands. A short write ends in error_exit, which does not come back;
// returning FALSE would instead mean suspended output.
boolean destination_empty(j_compress_ptr cinfo) {
  GdDestination* d = reinterpret_cast<GdDestination*>(cinfo->dest);
  if (d->out->putBuf(d->out, d->buffer, kDestinationBuffer) != kDestinationBuffer) {
    cinfo->err->msg_code = JERR_FILE_WRITE;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  d->mgr.next_output_byte = d->buffer;
  d->mgr.free_in_buffer = kDestinationBuffer;
  return TRUE;
}

void destination_term(j_compress_ptr cinfo) {
  GdDestination* d = reinterpret_cast<GdDestination*>(cinfo->dest);
  // The bytes still waiting: with 4000 of the 4096 free, 96 are written.
  int n = (int)(kDestinationBuffer - d->mgr.free_in_buffer);
  if (n > 0 && d->out->putBuf(d->out, d->buffer, n) != n) {
    cinfo->err->msg_code = JERR_FILE_WRITE;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
}

// One image row as R, G, B bytes.
void fill_row(gdImagePtr image, int y, JSAMPLE* row) {
  int w = gdImageSX(image);
  if (gdImageTrueColor(image)) {
    const int* pixels = image->tpixels[y];
    for (int x = 0; x < w; x++) {
      *row++ = (JSAMPLE)gdTrueColorGetRed(pixels[x]);
      *row++ = (JSAMPLE)gdTrueColorGetGreen(pixels[x]);
      *row++ = (JSAMPLE)gdTrueColorGetBlue(pixels[x]);
    }
    return;
  }
  const unsigned char* indexes = image->pixels[y];
  for (int x = 0; x < w; x++) {
    int i = indexes[x];
    *row++ = (JSAMPLE)image->red[i];
    *row++ = (JSAMPLE)image->green[i];
    *row++ = (JSAMPLE)image->blue[i];
  }
}

void set_parameters(jpeg_compress_struct* cinfo, gdImagePtr image, int32_t quality) {
  cinfo->image_width = (JDIMENSION)gdImageSX(image);
  cinfo->image_height = (JDIMENSION)gdImageSY(image);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and resets density, quality and sampling, so the settings
  // below must follow it.
  jpeg_set_defaults(cinfo);
  // Unit 1 means dots per inch.
  cinfo->density_unit = 1;
  cinfo->X_density = (UINT16)gdImageResolutionX(image);
  cinfo->Y_density = (UINT16)gdImageResolutionY(image);
  // A negative quality keeps libjpeg's default.
  if (quality >= 0) {
    jpeg_set_quality(cinfo, quality, TRUE);
    if (quality >= 90) {
      // From quality 90 up, luma sampling drops from the default 2x2 to 1x1, the same as chroma,
      // so colour keeps full resolution; at 89 chroma stays subsampled.
      cinfo->comp_info[0].h_samp_factor = 1;
      cinfo->comp_info[0].v_samp_factor = 1;
    }
  }
  if (gdImageGetInterlaced(image)) jpeg_simple_progression(cinfo);
}

}  // namespace

int32_t jpeg_write_image(gdImagePtr image, gdIOCtx* out, int32_t quality) {
  jpeg_compress_struct cinfo;
  WriterError err;
  GdDestination dest;
  // Volatile because it is assigned after setjmp: without that its value would be indeterminate
  // after a longjmp, and the free there could get a wrong pointer.
  JSAMPLE* volatile row = nullptr;
  cinfo.err = jpeg_std_error(&err.mgr);
  // Must follow jpeg_std_error, which installs a handler that exits the process.
  err.mgr.error_exit = writer_fatal;
  // Armed before the first libjpeg call that can fail. If the jump comes before the row is
  // allocated, row is still null and free does nothing.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(row);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  set_parameters(&cinfo, image, quality);
  dest.out = out;
  dest.mgr.init_destination = destination_init;
  dest.mgr.empty_output_buffer = destination_empty;
  dest.mgr.term_destination = destination_term;
  cinfo.dest = &dest.mgr;
  // Three bytes per pixel and one spare: a width of 100 takes 301 bytes.
  row = static_cast<JSAMPLE*>(calloc((size_t)gdImageSX(image) * 3 + 1, 1));
  if (!row) {
    LOG_E("gd-jpeg: error: unable to allocate JPEG row structure: gdCalloc returns NULL\n");
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  // Runs destination_init, so the destination has to be in place by now.
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < gdImageSY(image); y++) {
    fill_row(image, y, row);
    JSAMPROW rows[1] = {row};
    JDIMENSION written = jpeg_write_scanlines(&cinfo, rows, 1);
    if (written != 1) LOG_E("gd_jpeg: warning: jpeg_write_scanlines returns %u -- expected 1\n", (unsigned)written);
  }
  // Flushes the remaining output through destination_term, so a write error can still jump from
  // here; the row is therefore freed only afterwards.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  free(row);
  return 0;
}
