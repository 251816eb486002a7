/** The empty state's picture: a terminal window with three variable cards, in the theme's colours. */
export function EnvironmentsIllustration({ className }: { className?: string }) {
  return (
    <svg className={className} viewBox="0 0 240 150" role="presentation" aria-hidden focusable="false">
      <defs>
        <linearGradient id="env-art-glow" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="var(--env-art-accent)" stopOpacity=".22" />
          <stop offset="1" stopColor="var(--env-art-accent)" stopOpacity="0" />
        </linearGradient>
      </defs>
      <ellipse cx="120" cy="78" rx="112" ry="66" fill="url(#env-art-glow)" />
      <rect x="44" y="22" width="152" height="100" rx="12" fill="var(--env-art-card)" stroke="var(--env-art-rule)" />
      <path d="M44 34a12 12 0 0 1 12-12h128a12 12 0 0 1 12 12v6H44z" fill="var(--env-art-bar)" />
      <circle cx="58" cy="31" r="3" fill="var(--env-art-rule)" />
      <circle cx="68" cy="31" r="3" fill="var(--env-art-rule)" />
      <circle cx="78" cy="31" r="3" fill="var(--env-art-rule)" />
      <path d="M58 56l8 6-8 6" fill="none" stroke="var(--env-art-accent)" strokeWidth="2.5" strokeLinecap="round" strokeLinejoin="round" />
      <rect x="72" y="59" width="58" height="6" rx="3" fill="var(--env-art-ink)" opacity=".55" />
      <rect x="58" y="78" width="40" height="6" rx="3" fill="var(--env-art-ink)" opacity=".3" />
      <rect x="104" y="78" width="30" height="6" rx="3" fill="var(--env-art-accent)" opacity=".6" />
      <rect x="58" y="92" width="28" height="6" rx="3" fill="var(--env-art-ink)" opacity=".3" />
      <rect x="92" y="92" width="50" height="6" rx="3" fill="var(--env-art-accent)" opacity=".35" />
      <g transform="translate(150 70)">
        <rect width="70" height="26" rx="8" fill="var(--env-art-card)" stroke="var(--env-art-rule)" />
        <rect x="10" y="10" width="22" height="6" rx="3" fill="var(--env-art-ink)" opacity=".5" />
        <circle cx="44" cy="13" r="2.2" fill="var(--env-art-ink)" opacity=".45" />
        <circle cx="51" cy="13" r="2.2" fill="var(--env-art-ink)" opacity=".45" />
        <circle cx="58" cy="13" r="2.2" fill="var(--env-art-ink)" opacity=".45" />
      </g>
      <g transform="translate(160 102)">
        <rect width="60" height="24" rx="8" fill="var(--env-art-card)" stroke="var(--env-art-rule)" />
        <rect x="10" y="9" width="16" height="6" rx="3" fill="var(--env-art-ink)" opacity=".5" />
        <circle cx="38" cy="12" r="2.2" fill="var(--env-art-ink)" opacity=".45" />
        <circle cx="45" cy="12" r="2.2" fill="var(--env-art-ink)" opacity=".45" />
      </g>
      <g transform="translate(20 96)">
        <rect width="48" height="34" rx="10" fill="var(--env-art-card)" stroke="var(--env-art-rule)" />
        <path d="M17 16v-3a7 7 0 0 1 14 0v3" fill="none" stroke="var(--env-art-accent)" strokeWidth="2.2" strokeLinecap="round" />
        <rect x="14" y="16" width="20" height="12" rx="3" fill="var(--env-art-accent)" />
      </g>
    </svg>
  );
}
