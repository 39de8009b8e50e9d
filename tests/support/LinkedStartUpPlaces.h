// A home folder with start-up places in it and a work folder whose links lead into them, made
// under a test's temporary folder: <base>/home with .config/autostart (and its folder sub) and
// .ssh, and <base>/D with lnk -> the autostart folder and lnk2 -> its folder sub.
#pragma once

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct LinkedStartUpPlaces {
    explicit LinkedStartUpPlaces(const std::string& base)
        : home(base + "/home"), work(base + "/D"), autostart(home + "/.config/autostart")
    {
        for (const std::string& folder :
             {home, home + "/.config", autostart, autostart + "/sub", home + "/.ssh", work})
            made = made && mkdir(folder.c_str(), 0700) == 0;
        made = made && symlink(autostart.c_str(), (work + "/lnk").c_str()) == 0 &&
               symlink((autostart + "/sub").c_str(), (work + "/lnk2").c_str()) == 0;
    }
    // The host's environment for the home folder, its start-up folder taken from it.
    std::vector<std::string> Environment() const { return {"HOME=" + home, "XDG_CONFIG_HOME="}; }

    std::string home, work, autostart;
    bool made = true;
};
