// The target's mkinitcpio presets as plain text: which kernel each builds
// for and the images it writes. Only literal values are taken; the shell
// code a preset may hold is never run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct PresetFile {
    std::string name;                // "linux" for linux.preset
    std::string kernel;              // ALL_kver, as the target names it; empty when none
    std::vector<std::string> images; // each preset's image and UKI, as the target names them
};

// Reads one preset's text.
void parse_preset(std::string_view text, PresetFile *out);

// Every etc/mkinitcpio.d/*.preset of the target under MOUNT_ROOT, in name
// order, resolved inside it.
std::vector<PresetFile> read_presets();
