// A scratch directory under the Windows temporary directory, removed with
// everything in it at the end of the test.
#pragma once

#include <windows.h>

#include <fstream>
#include <string>

// The constructor makes a directory of its own for each object, the helpers fill it by names
// relative to it, and the destructor empties it depth first. A copy would delete the same tree at
// its own end, so keep one object per directory.
struct WinTempDir {
    std::string path; // with '\\' separators, no final one

    WinTempDir() {
        char base[MAX_PATH];
        GetTempPathA(sizeof base, base);
        static int serial = 0;
        // The base already ends in a backslash. Process 4120's second object gets "dorv-4120-2",
        // apart from other running processes and earlier objects.
        path = std::string(base) + "dorv-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++serial);
        CreateDirectoryA(path.c_str(), nullptr);
    }
    ~WinTempDir() { remove_tree(path); }

    std::string at(const std::string &name) const { return path + "\\" + name; }
    void file(const std::string &name, const std::string &bytes) const {
        // Binary mode keeps "\n" one byte; the temporary stream closes before the return.
        std::ofstream(at(name), std::ios::binary) << bytes;
    }
    void dir(const std::string &name) const { CreateDirectoryA(at(name).c_str(), nullptr); }

    static void remove_tree(const std::string &dir) {
        WIN32_FIND_DATAA w;
        HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &w);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::string name = w.cFileName;
                // Following ".." would climb out of the tree.
                if (name == "." || name == "..") continue;
                std::string full = dir + "\\" + name;
                if (w.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    remove_tree(full);
                else
                    DeleteFileA(full.c_str());
            } while (FindNextFileA(h, &w));
            // An open search handle would keep the directory from being removed below.
            FindClose(h);
        }
        RemoveDirectoryA(dir.c_str());
    }
};
