"""Vision: transforms, objectives, generation and saliency."""
