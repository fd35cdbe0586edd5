// Encodes the sample game's movie with libvpx and writes it as C arrays that the library embeds:
// the packets back to back (SAMPLE_MOVIE_BYTES) and their sizes (SAMPLE_MOVIE_SIZES).
//   kez-movie-tool MOVIE_INC
#include <cstdio>
#include <string>

#include "movie_build.h"
#include "movie_scenario.h"

// Encodes the movie in memory, formats it as C source text, and touches the output file only when
// that text differs from what is there. Exit code 2 means wrong usage, 1 an encoding or writing
// failure, and 0 a file that is up to date.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kez-movie-tool MOVIE_INC\n");
        return 2;
    }
    MovieEncode e;
    e.vp9 = 1;
    e.w = MOVIE_W;
    e.h = MOVIE_H;
    e.frames = MOVIE_FRAMES;
    const std::vector<std::vector<uint8_t>> packets = movie_encode(e);
    if (packets.empty()) {
        fprintf(stderr, "kez-movie-tool: the VP9 encoder failed\n");
        return 1;
    }
    std::string text = "// Written by kez-movie-tool: the sample game's VP9 movie.\n";
    text += "#define SAMPLE_MOVIE_PACKETS " + std::to_string(packets.size()) + "u\n";
    text += "static const unsigned SAMPLE_MOVIE_SIZES[] = {";
    for (const std::vector<uint8_t>& p : packets) text += std::to_string(p.size()) + ",";
    text += "};\nstatic const unsigned char SAMPLE_MOVIE_BYTES[] = {";
    size_t n = 0;
    for (const std::vector<uint8_t>& p : packets)
        for (uint8_t b : p) text += (n++ % 24 ? "" : "\n") + std::to_string(b) + ",";
    text += "\n};\n";
    std::string old;
    // A file that cannot be opened leaves the old text empty, which never equals the new text, so
    // a first run writes.
    if (FILE* f = fopen(argv[1], "rb")) {
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, f)) > 0) old.append(buf, k);
        fclose(f);
    }
    // Leaving an identical file alone keeps its modification time, so timestamp-based builds need
    // not recompile its users.
    if (old == text) return 0;
    FILE* f = fopen(argv[1], "wb");
    // Buffered data may fail to reach the disk until fclose, so its result counts too.
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        fprintf(stderr, "kez-movie-tool: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
