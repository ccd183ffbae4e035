// The Linux desktop services live beside this file.
