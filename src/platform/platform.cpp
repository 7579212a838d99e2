// Anchor for the platform library; the implementations live in linux/ and win/.
