-- Prints mpv's clock and the audio position every 50 ms, for the interop
-- tour: the clock ties mpv's --dump-stats times to the test's, and a moving
-- audio-pts shows that decoded sound keeps coming.
mp.add_periodic_timer(0.05, function()
    local pts = mp.get_property_number("audio-pts")
    print(string.format("nimbus-watch %.6f %s", mp.get_time(),
                        pts and string.format("%.4f", pts) or "none"))
end)
