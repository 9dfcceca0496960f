# Chinese filler for the desktop checks' long documents: the same text on
# every run, a full stop after each piece and a comma now and then, so lines
# wrap and words count as they do in real Chinese prose.
HAN = "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可也你能而子那得着下自之年过发后里道行所然家种事方多经么去法学如都同现当没动面起看定天还进好小部其些主样理心她本前开但因只从想实"
_k = 0


def han(n):
    """n characters of filler, different from the last piece's."""
    global _k
    _k += 1
    return "".join(HAN[(_k * 7 + i * 13) % len(HAN)] + ("，" if i % 17 == 16 else "") for i in range(n)) + "。"
