#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// The long MP4 the media benchmarks read, made once per run by ffmpeg at a
// tiny frame size: two hours of 25 fps video and 8 kHz AAC (about 180000
// video and 112000 audio frames), or one minute when ZV_BENCH_SMALL is set.
// Its folder goes when the program ends; forked children leave through
// _exit and never remove it.
class ZVBenchLongMovie {
public:
    // The file's path, empty when ffmpeg could not make it.
    static const std::string& path()
    {
        static ZVBenchLongMovie movie;
        return movie.m_file;
    }

private:
    ZVBenchLongMovie()
    {
        char templ[] = "/tmp/zvmoviebench-XXXXXX";
        if (!mkdtemp(templ))
            return;
        m_dir = templ;
        const char* seconds = std::getenv("ZV_BENCH_SMALL") ? "60" : "7200";
        const std::string file = m_dir + "/long.mp4";
        const std::string cmd =
            std::string("ffmpeg -v error -y -f lavfi -i color=c=gray:size=16x16:rate=25 -f lavfi -i "
                        "anullsrc=r=8000:cl=mono -t ") +
            seconds + " -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 8k '" + file + "'";
        if (std::system(cmd.c_str()) == 0)
            m_file = file;
    }
    ~ZVBenchLongMovie()
    {
        if (!m_dir.empty() && std::system(("rm -rf '" + m_dir + "'").c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    }

    std::string m_dir;
    std::string m_file;
};
