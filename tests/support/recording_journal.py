"""The package's run journal, noting the calls an entry point makes on it.

Unlike a stand-in, it is a real ``Logger`` (entry points judge what the package's
journal will read by its class), so it writes under "tarn_files/" in the working
directory: use it with the ``in_tmp`` fixture.

    journal = RecordingJournal()            # built on the default run configuration
    generator(config, model, mask, x, logger=journal)
    [name for name, args in journal.calls]  # e.g. ["update", "verbose_log", ...]
"""

from support.run_config import make_config, target_mask
from tarn_ox.common_utils.journal import Logger


class RecordingJournal(Logger):
    def __init__(self):
        config = make_config()
        super().__init__(config, target_mask(config), [], [], None, None, "prototype")
        self.calls = []  # the construction's own update is not the caller's

    def update(self, *args):
        self.__dict__.setdefault("calls", []).append(("update", args))
        return super().update(*args)

    def step_log(self, *args, **kwargs):
        self.calls.append(("step_log", args))
        return super().step_log(*args, **kwargs)

    def verbose_log(self, *args, **kwargs):
        self.calls.append(("verbose_log", args))
        return super().verbose_log(*args, **kwargs)
