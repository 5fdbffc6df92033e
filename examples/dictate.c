/* A caller of the C interface, as the application is: create an engine, ask for
 * "bootstrap", hand one 16 kHz mono WAV utterance to the dictation entry (or, with --meeting,
 * a microphone WAV and an optional system-audio WAV to the meeting entry), print answers. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane_core.h"

/* The top byte is widened to uint32_t before shifting, so the shift by 24 stays in unsigned
   arithmetic. */
static uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Reads 16-bit PCM or 32-bit float WAV at 16 kHz mono into floats. */
static float* read_wav(const char* path, size_t* n_out) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path);
    return NULL;
  }
  /* The whole file is sized by seeking to its end and read into one buffer. */
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* buf = malloc((size_t)size);
  if (!buf || fread(buf, 1, (size_t)size, f) != (size_t)size) {
    fclose(f);
    free(buf);
    return NULL;
  }
  fclose(f);
  /* The 12-byte RIFF header holds "RIFF", a size, then "WAVE"; chunks start after it. */
  if (size < 12 || memcmp(buf, "RIFF", 4) || memcmp(buf + 8, "WAVE", 4)) {
    fprintf(stderr, "%s is not a WAV file\n", path);
    free(buf);
    return NULL;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const unsigned char* data = NULL;
  uint32_t data_len = 0;
  /* Each chunk is a 4-byte id and a 4-byte length before its body; the loop needs the full 8-byte
     header inside the file. */
  for (long pos = 12; pos + 8 <= size;) {
    uint32_t len = le32(buf + pos + 4);
    /* Field offsets count from the chunk start, so the body's format code, channels, rate and bits
       sit at 8, 10, 12 and 22. */
    if (!memcmp(buf + pos, "fmt ", 4) && len >= 16) {
      format = le16(buf + pos + 8);
      channels = le16(buf + pos + 10);
      rate = le32(buf + pos + 12);
      bits = le16(buf + pos + 22);
      /* For the extensible format code 0xFFFE, the real code is the first two bytes of the
         sub-format GUID, body offset 24. */
      if (format == 0xFFFE && len >= 40) format = le16(buf + pos + 32);
    } else if (!memcmp(buf + pos, "data", 4)) {
      data = buf + pos + 8;
      /* A claimed length past the file end is cut to the bytes present: 1000 claimed with 600 left
         gives 600. */
      data_len = (uint32_t)((long)len > size - pos - 8 ? size - pos - 8 : (long)len);
      /* Chunks after "data" are never read, so "fmt " must come before it. */
      break;
    }
    /* Chunk bodies are padded to even length: a 17-byte chunk advances 8 + 17 + 1 = 26. */
    pos += 8 + len + (len & 1);
  }
  if (!data || channels != 1 || rate != 16000 || !((format == 1 && bits == 16) || (format == 3 && bits == 32))) {
    fprintf(stderr, "%s must be 16 kHz mono, 16-bit PCM or 32-bit float\n", path);
    free(buf);
    return NULL;
  }
  /* A trailing partial sample is dropped: 32001 bytes of 16-bit PCM give 16000 samples. */
  size_t n = data_len / (bits / 8);
  float* out = malloc(n * sizeof(float) + 1);
  for (size_t i = 0; i < n; ++i) {
    /* Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0. */
    if (format == 1)
      out[i] = (int16_t)le16(data + 2 * i) / 32768.0f;
    else
      memcpy(&out[i], data + 4 * i, 4);
  }
  free(buf);
  *n_out = n;
  return out;
}

/* Answers belong to the caller, so each is released right after printing; a NULL answer prints as
   "(null)". */
static void print_answer(const char* label, char* s) {
  printf("%s: %s\n", label, s ? s : "(null)");
  vc_free_string(s);
}

int main(int argc, char** argv) {
  const char *data_root = NULL, *models = NULL, *asr = NULL, *worker = NULL, *sherpa = NULL, *wav = NULL;
  const char* mode = "stream_polished";
  const char *system_wav = NULL, *kind = "import", *title = "";
  int meeting = 0;
  /* An option that takes a value matches only when another argument follows; a trailing "--mode"
     starts with '-' and prints the usage. */
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && !strcmp(argv[i], "--data-root"))
      data_root = argv[++i];
    else if (i + 1 < argc && !strcmp(argv[i], "--models"))
      models = argv[++i];
    else if (i + 1 < argc && !strcmp(argv[i], "--asr-lib"))
      asr = argv[++i];
    else if (i + 1 < argc && !strcmp(argv[i], "--worker"))
      worker = argv[++i];
    else if (i + 1 < argc && !strcmp(argv[i], "--sherpa-lib"))
      sherpa = argv[++i];
    else if (i + 1 < argc && !strcmp(argv[i], "--mode"))
      mode = argv[++i];
    else if (!strcmp(argv[i], "--meeting"))
      meeting = 1;
    else if (i + 1 < argc && !strcmp(argv[i], "--system"))
      system_wav = argv[++i];
    else if (i + 1 < argc && !strcmp(argv[i], "--kind"))
      kind = argv[++i];
    else if (i + 1 < argc && !strcmp(argv[i], "--title"))
      title = argv[++i];
    else if (argv[i][0] != '-')
      wav = argv[i];
    else {
      fprintf(stderr,
              "usage: %s [--data-root D] [--models D] [--asr-lib P] [--worker P] [--sherpa-lib P] [--mode M] file.wav\n"
              "       %s [engine options] --meeting [--system system.wav] [--kind K] [--title T] mic.wav\n",
              argv[0], argv[0]);
      return 2;
    }
  }
  /* NULL paths select the engine's defaults. */
  void* engine = vc_create(data_root, models, asr, worker, sherpa);
  print_answer("bootstrap", vc_dispatch_rpc_json(engine, "{\"method\":\"bootstrap\"}"));
  /* With --meeting but no WAV, only the bootstrap answer is printed. */
  if (wav && meeting) {
    size_t n = 0, system_n = 0;
    float* mic = read_wav(wav, &n);
    float* system = system_wav ? read_wav(system_wav, &system_n) : NULL;
    /* A named system WAV that cannot be read aborts the run with exit code 1, like an unreadable
       microphone WAV. */
    if (!mic || (system_wav && !system)) {
      free(mic);
      free(system);
      vc_destroy(engine);
      return 1;
    }
    printf("meeting %s (%.2f s)%s%s\n", wav, n / 16000.0, system ? " with system audio " : "",
           system ? system_wav : "");
    /* Without --system the system track is NULL with a count of 0. */
    print_answer("meeting", vc_process_meeting_pcm(engine, mic, n, system, system_n, kind, title));
    free(mic);
    free(system);
  } else if (wav) {
    size_t n = 0;
    float* samples = read_wav(wav, &n);
    if (!samples) {
      vc_destroy(engine);
      return 1;
    }
    printf("dictating %s (%zu samples, %.2f s)\n", wav, n, n / 16000.0);
    /* Dictation gets an empty context and is not private. */
    print_answer("dictation", vc_process_dictation_pcm(engine, samples, n, mode, "", false));
    free(samples);
  }
  /* The engine handle is destroyed last, after every call on it. */
  vc_destroy(engine);
  return 0;
}
